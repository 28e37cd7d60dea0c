/*
 * Opens a capture session on the chosen microphone, gathers its buffers and hands the samples back
 * on stop. The state lives in a shared Core: start() makes a Sink that carries the opening's
 * generation, the Sink passes buffers to Core::consume() on the tap queue, and the first one posts
 * the change to running back to the main queue. start() and stop() both raise the generation,
 * which turns late buffers, notices and the watchdog into no-ops. Reported trouble does not close
 * the recording by itself; that takes a call to stop().
 */
#include "ParlixShell/Dictation/Recorder.hpp"

#include "ParlixShell/Services/Log.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/dispatch/SerialQueue.hpp"

#include <cmath>
#include <mutex>
#include <utility>

namespace parlix {

namespace capture = platform::audio::capture;
using platform::dispatch::Queue;

namespace {

// Exactly what the capture output delivers: 16 kHz, one channel, 32-bit float, interleaved.
constexpr capture::OutputSettings outputSettings{16000.0, 1};

// The root of the mean square, summed in double so that long chunks lose little precision. Samples
// 0.3 and -0.4 give sqrt(0.25 / 2), about 0.35. An empty chunk gives 0 instead of a division by
// zero.
float rootMeanSquare(const std::vector<float>& chunk) {
    if (chunk.empty()) return 0;
    double sum = 0;
    for (float sample : chunk)
        sum += double(sample) * double(sample);
    return static_cast<float>(std::sqrt(sum / double(chunk.size())));
}

std::string rateText(double rate) { return std::to_string(static_cast<std::int64_t>(rate)); }

} // namespace

// Held by shared_ptr so that sinks, observers and posted tasks can keep weak references and find
// out that the recorder is gone.
struct Recorder::Core : std::enable_shared_from_this<Core> {
    explicit Core(Dependencies dependencies) : deps(std::move(dependencies)) {}

    double now() const { return deps.mainQueue.clock().uptime(); }

    bool isCurrent(std::uint64_t gen) const {
        std::lock_guard guard(lock);
        return generation == gen;
    }

    // Tap queue: the bookkeeping of one buffer of opening `gen`.
    void consume(std::uint64_t gen, const OnLive& onLive, capture::SampleBuffer buffer) {
        // An empty buffer is not counted, so it neither makes the recording live nor satisfies the
        // watchdog.
        if (buffer.sampleCount < 1) return;
        // A buffer without readable samples still counts as seen and can be the first one: the
        // device is delivering, even if this piece is lost. Its level is taken as 0.
        bool lost = !buffer.samples.has_value();
        std::vector<float> chunk;
        if (!lost) {
            chunk = std::move(*buffer.samples);
            if (chunk.size() > static_cast<std::size_t>(buffer.sampleCount))
                chunk.resize(static_cast<std::size_t>(buffer.sampleCount));
        }
        float chunkLevel = rootMeanSquare(chunk);
        bool first = false;
        {
            std::lock_guard guard(lock);
            // Checked under the same lock that covers the append, so stop() cannot take the
            // samples between the check and the insert.
            if (generation != gen) return;
            first = buffersSeen++ == 0;
            if (lost) ++converterLosses;
            // Measured on the tap queue when the buffer is handled, so it leaves out the wait for
            // the main queue that liveAt includes.
            if (first) firstBufferAfter = now() - openedAtForTap;
            samples.insert(samples.end(), chunk.begin(), chunk.end());
            // The meter rises at once and falls gradually: from 0.8, silent buffers give 0.6, then
            // 0.45.
            level = chunkLevel > level ? chunkLevel : 0.75f * level + 0.25f * chunkLevel;
        }
        if (!first) return;
        // The state belongs to the main thread, so the tap queue only posts the change. By the
        // time the task runs the recording may have been stopped or reopened, hence the checks
        // before going live.
        deps.mainQueue.post([weak = weak_from_this(), gen, onLive] {
            auto self = weak.lock();
            if (!self || !self->isCurrent(gen) || self->state != State::opening) return;
            self->state = State::running;
            self->liveAt = self->now();
            onLive();
        });
    }

    Dependencies deps;

    // Main thread.
    std::shared_ptr<capture::CaptureSession> session;
    std::shared_ptr<capture::SampleBufferDelegate> sink;
    std::vector<std::unique_ptr<capture::Observation>> observers;
    State state = State::idle;
    std::string deviceLabel = "системный вход";
    std::string deviceUID;
    double inputRate = 0;
    std::optional<std::string> lastNotice;
    double openedAt = 0;
    std::optional<double> liveAt;

    // Guarded by `lock`.
    mutable std::mutex lock;
    std::vector<float> samples;
    std::uint64_t generation = 0;
    std::int64_t buffersSeen = 0;
    std::int64_t converterLosses = 0;
    std::optional<double> firstBufferAfter;
    float level = 0;
    // A copy of openedAt for the tap queue, which may not read the main thread's fields.
    double openedAtForTap = 0;
};

namespace {

// The delegate of one opening: hands every buffer to the recorder with the opening's
// generation, and does nothing once the recorder is gone.
class Sink final : public capture::SampleBufferDelegate {
public:
    Sink(std::weak_ptr<Recorder::Core> owner, std::uint64_t gen, Recorder::OnLive onLive)
        : owner_(std::move(owner)), gen_(gen), onLive_(std::move(onLive)) {}

    void didOutput(capture::SampleBuffer buffer) override {
        // The locked pointer keeps the core alive until this buffer is done, even if the recorder
        // is destroyed meanwhile.
        if (auto owner = owner_.lock()) owner->consume(gen_, onLive_, std::move(buffer));
    }

private:
    std::weak_ptr<Recorder::Core> owner_;
    std::uint64_t gen_;
    Recorder::OnLive onLive_;
};

} // namespace

// The recorder, not the core, owns its queues: the core may be released on the tap queue's
// own thread, which must not be the one to join that queue.
Recorder::Recorder(Dependencies dependencies) {
    if (!dependencies.wantedDevice) dependencies.wantedDevice = [] { return std::string(); };
    if (!dependencies.log) dependencies.log = say;
    // The core gets only a raw pointer, so a queue supplied by the caller must outlive its use
    // here.
    if (!dependencies.sessionQueue) {
        ownSessionQueue_ = std::make_unique<platform::dispatch::SerialQueue>("pro.tovrek.parlix.capture.session");
        dependencies.sessionQueue = ownSessionQueue_.get();
    }
    if (!dependencies.tapQueue) {
        ownTapQueue_ = std::make_unique<platform::dispatch::SerialQueue>("pro.tovrek.parlix.capture.tap");
        dependencies.tapQueue = ownTapQueue_.get();
    }
    core_ = std::make_shared<Core>(std::move(dependencies));
}

Recorder::~Recorder() {
    // Closes an open device; the samples that stop() returns are dropped.
    if (core_->state != State::idle) stop();
}

void Recorder::start(OnLive onLive, OnTrouble onTrouble) {
    Core& core = *core_;
    // Tested before anything is touched, so a refused second start leaves the running recording as
    // it was.
    if (core.state != State::idle) {
        throw platform::PlatformError(
            "Parlix", 2,
            {{platform::ErrorKey::localizedDescription, "устройство уже занято — второй старт не начинаю"}});
    }
    Devices devices(core.deps.hardware, core.deps.log);
    auto picked = Devices::decide(core.deps.wantedDevice(), devices.list(), devices.defaultMic());
    if (picked.notice) core.deps.log(loggable(*picked.notice));
    const Devices::Mic& mic = picked.mic;
    // A refusal here comes before the label, the generation and the samples change, so the
    // accessors still describe the previous opening.
    if (mic.uid.empty() || !core.deps.capture.hasDevice(mic.uid))
        throw Devices::InputError::refused(mic.name, "устройство не видно захвату");
    core.deviceLabel = mic.name;
    core.deviceUID = mic.uid;
    core.lastNotice = picked.notice;
    core.inputRate = mic.rate;

    std::uint64_t gen = 0;
    {
        std::lock_guard guard(core.lock);
        // Raised before the sink exists, because the sink carries this number. The first opening
        // gets 1, its stop makes it 2, and the next opening gets 3.
        gen = ++core.generation;
        core.samples.clear();
        core.level = 0;
        core.converterLosses = 0;
        core.firstBufferAfter.reset();
        core.buffersSeen = 0;
    }
    core.liveAt.reset();

    auto sink = std::make_shared<Sink>(core_, gen, std::move(onLive));
    std::shared_ptr<capture::CaptureSession> session;
    // The state is still idle here, so after a failure start() can be called again without a
    // stop().
    try {
        session = core.deps.capture.makeSession(mic.uid, outputSettings, sink, *core.deps.tapQueue);
    } catch (const capture::CaptureSetupError& error) {
        switch (error.stage()) {
        case capture::CaptureSetupError::Stage::deviceInput: throw Devices::InputError::refused(mic.name, error.what());
        case capture::CaptureSetupError::Stage::sessionInput:
            throw Devices::InputError::refused(mic.name, "сессия не приняла вход");
        case capture::CaptureSetupError::Stage::sessionOutput:
            throw Devices::InputError::refused(mic.name, "сессия не приняла выход");
        }
        throw;
    }
    core.session = session;
    core.sink = sink;

    // The observers are stored in the core, so a strong reference in their handlers would form a
    // cycle and keep the core alive.
    std::weak_ptr<Core> weak = core_;
    core.observers.push_back(
        core.deps.capture.observeDisconnections(core.deps.mainQueue, [weak, gen, onTrouble](const std::string& uid) {
            auto self = weak.lock();
            // The notice names the device that went away; one that is not being recorded from is
            // ignored.
            if (!self || !self->isCurrent(gen) || self->state == State::idle || uid != self->deviceUID) return;
            onTrouble(RecorderTrouble::routeChanged);
        }));
    core.observers.push_back(core.deps.capture.observeRuntimeErrors(
        *session, core.deps.mainQueue, [weak, gen, onTrouble](const std::optional<std::string>& description) {
            auto self = weak.lock();
            if (!self || !self->isCurrent(gen) || self->state == State::idle) return;
            self->deps.log("капчур упал: " + (description ? loggable(*description) : std::string("без причины")));
            onTrouble(RecorderTrouble::routeChanged);
        }));

    // The opening time and state must be set before the session is asked to run, as the first
    // buffer may arrive at once and needs both.
    core.openedAt = core.now();
    {
        std::lock_guard guard(core.lock);
        core.openedAtForTap = core.openedAt;
    }
    core.state = State::opening;
    core.deps.sessionQueue->post([session] { session->startRunning(); });
    // The check is not cancelled when a buffer arrives or the recording stops; it then finds
    // another state or generation and does nothing.
    core.deps.mainQueue.postAfter(core.deps.firstBufferTimeout, [weak, gen, onTrouble] {
        auto self = weak.lock();
        if (!self || !self->isCurrent(gen) || self->state != State::opening) return;
        onTrouble(RecorderTrouble::noBuffers);
    });
}

std::vector<float> Recorder::stop() {
    Core& core = *core_;
    if (core.state == State::idle) return {};
    core.observers.clear();
    // The task holds its own reference to the session, so the session lives until stopRunning()
    // has returned although the core has let go of it.
    if (auto session = std::exchange(core.session, nullptr)) {
        core.deps.sessionQueue->post([session] { session->stopRunning(); });
    }
    core.sink.reset();
    core.state = State::idle;

    std::vector<float> taken;
    std::int64_t seen = 0;
    std::int64_t losses = 0;
    {
        std::lock_guard guard(core.lock);
        // Raising the generation and taking the samples under one lock makes a clean cut: a buffer
        // waiting for the lock is dropped afterwards. The buffer count and first-buffer delay stay
        // readable until the next start().
        ++core.generation;
        taken.swap(core.samples);
        core.level = 0;
        seen = core.buffersSeen;
        losses = core.converterLosses;
    }
    core.liveAt.reset();

    std::string input = "вход «" + loggable(core.deviceLabel) + "» (" + rateText(core.inputRate) + " Гц): ";
    // Only a recording with no buffers or with losses is logged here; an ordinary one leaves no
    // line.
    if (seen == 0) {
        core.deps.log(input + "буферы не пришли ни разу");
    } else if (losses >= 1) {
        core.deps.log(input + "буферов " + std::to_string(seen) + ", потеряно конвертером " + std::to_string(losses));
    }
    return taken;
}

bool Recorder::isSilence(const std::vector<float>& samples) {
    if (samples.empty()) return true;
    constexpr std::size_t blockSize = 800; // 50 ms at 16 kHz
    std::size_t blocks = 0;
    std::size_t loud = 0;
    for (std::size_t start = 0; start < samples.size(); start += blockSize) {
        // The last block may be shorter than 800 samples but counts as a full one.
        std::size_t end = std::min(start + blockSize, samples.size());
        float peak = 0;
        for (std::size_t i = start; i < end; ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        ++blocks;
        if (peak > 0.02f) ++loud;
    }
    // One second has 20 blocks, so a single loud one gives 0.05 and is not silence. Five seconds
    // have 100: one loud block gives 0.01, silence, while two give exactly 0.02 and are not.
    return double(loud) / double(blocks) < 0.02;
}

Recorder::State Recorder::state() const { return core_->state; }
std::string Recorder::deviceLabel() const { return core_->deviceLabel; }
double Recorder::inputRate() const { return core_->inputRate; }
std::optional<std::string> Recorder::lastNotice() const { return core_->lastNotice; }
std::optional<double> Recorder::liveAt() const { return core_->liveAt; }

float Recorder::level() const {
    std::lock_guard guard(core_->lock);
    return core_->level;
}

std::int64_t Recorder::buffersSeen() const {
    std::lock_guard guard(core_->lock);
    return core_->buffersSeen;
}

std::optional<double> Recorder::firstBufferAfter() const {
    std::lock_guard guard(core_->lock);
    return core_->firstBufferAfter;
}

} // namespace parlix
