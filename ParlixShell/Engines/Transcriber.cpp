/*
 * Runs whisper on one serial queue per transcriber, with the caller blocked until the work ends or
 * its limit passes. transcribe() cuts the quiet tail, calls load() so that a context exists, then
 * hands the samples to Core::onOwner; loading and unloading take the same road, so calls never use
 * the context side by side. The loaded and wedged flags let other threads ask about the queue's
 * state under a lock. A limit that passes marks the transcriber wedged for good: later calls fail
 * at once, and the destructor parks the core instead of joining its thread.
 */
#include "ParlixShell/Engines/Transcriber.hpp"

#include "ParlixShell/Engines/RecognitionLanguage.hpp"
#include "ParlixShell/Engines/RecordingSampleRate.hpp"
#include "ParlixShell/Engines/WatchedQueue.hpp"
#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Services/AppIdentity.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Host.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/whisper/RuntimeWhisperEngine.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace parlix {
namespace {

using platform::whisper::WhisperEngine;
using Counting = WatchedQueue::Counting;

constexpr const char* whisperQueueLabel = "pro.tovrek.parlix.whisper";
constexpr std::size_t quietTailSamples = 4800; // 0.3 s kept after the last loud sample
constexpr float loudSample = 0.01f;            // a sample above this magnitude is sound
const std::string wedgedText = "движок завис на прошлом вызове — нужен перезапуск";

// Cuts the fraction off rather than rounding: 90.9 becomes "90".
std::string wholeSeconds(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

bool isFile(const std::filesystem::path& path) {
    // With the error_code overload a path that cannot be examined counts as no file instead of
    // throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::shared_ptr<WhisperEngine> defaultEngine() {
    // Never destroyed: a wedged transcriber's queue may still be inside the runtime at exit.
    static auto* engine =
        new std::shared_ptr<WhisperEngine>(std::make_shared<platform::whisper::RuntimeWhisperEngine>());
    return *engine;
}

// The runtime's messages go to the log of the first transcriber that loads with one; later
// transcribers never replace it. The wiring is remembered per engine, and the application
// has one engine, so the runtime gets one sink for the life of the process.
void wireRuntimeLog(const std::shared_ptr<WhisperEngine>& engine, const Transcriber::Log& log) {
    struct Wiring {
        std::mutex mutex;
        // Weak, so that remembering the engine does not keep it alive.
        std::weak_ptr<WhisperEngine> engine; // the engine whose log is wired, if any
    };
    static auto* wiring = new Wiring;
    {
        std::lock_guard lock(wiring->mutex);
        // Neither pointer ordering before the other means both share one owner. The kept weak
        // pointer holds the control block, so a later engine cannot be taken for this one.
        const bool same = !wiring->engine.owner_before(engine) && !engine.owner_before(wiring->engine);
        if (same && !wiring->engine.expired()) return;
        // Recorded before the sink is set, so a second loader arriving meanwhile returns early,
        // and logSet runs outside the lock.
        wiring->engine = engine;
    }
    engine->logSet([log](platform::whisper::LogLevel level, const std::string& text) {
        if (level < platform::whisper::LogLevel::warning) return;
        const auto line = platform::unicode::trimmed(text);
        if (!line.empty()) log("whisper: " + loggable(line));
    });
}

} // namespace

struct Transcriber::Core {
    // The system clock is wrapped with an empty owner, so the shared pointer never deletes it.
    // lane keeps to queue and *clock, which is why both are declared before it; on destruction ctx
    // goes first, then lane, then queue.
    Core(std::optional<std::filesystem::path> explicitURL, std::string modelName, Log log, Dependencies dependencies)
        : explicitURL(std::move(explicitURL)), modelName(std::move(modelName)), log(std::move(log)),
          engine(dependencies.engine ? std::move(dependencies.engine) : defaultEngine()),
          clock(dependencies.clock ? std::move(dependencies.clock)
                                   : std::shared_ptr<const platform::dispatch::Clock>(
                                         std::shared_ptr<void>{}, &platform::dispatch::Clock::system())),
          bundle(dependencies.bundle ? std::move(*dependencies.bundle) : AppBundle::main()),
          threads(threadCount(dependencies.activeProcessors > 0 ? dependencies.activeProcessors
                                                                : platform::host::usableProcessorCount())),
          limits(dependencies.limits), queue(whisperQueueLabel), lane(queue, *clock) {}

    const std::optional<std::filesystem::path> explicitURL;
    const std::string modelName;
    const Log log;
    const std::shared_ptr<WhisperEngine> engine;
    const std::shared_ptr<const platform::dispatch::Clock> clock;
    const AppBundle bundle;
    const int threads;
    const Limits limits;

    platform::dispatch::SerialQueue queue;
    WatchedQueue lane;
    std::unique_ptr<platform::whisper::WhisperContext> ctx; // touched only on the queue

    mutable std::mutex stateLock;
    // Tells other threads whether ctx is set, since they may not look at ctx itself.
    bool loaded = false; // guarded by stateLock
    bool wedged = false; // guarded by stateLock; never cleared
    // An unload came while a call ran: that call frees the context as it ends.
    std::atomic<bool> unloadAfterCall = false;

    void say(const std::string& line) const {
        if (log) log(line);
    }
    bool isWedged() const {
        std::lock_guard lock(stateLock);
        return wedged;
    }
    bool isLoaded() const {
        std::lock_guard lock(stateLock);
        return loaded;
    }

    // Runs one piece of work on the queue and waits for its ending. Any ending but done sets
    // wedged before throwing, so later callers are turned away at the first line instead of
    // queueing behind a hung call. Only the caller whose own work overran logs it; with a limit of
    // 30 its message ends in "не ответила за 30 с".
    void onOwner(const std::string& name, double limit, Counting counting, std::function<void()> work) {
        if (isWedged()) throw Failure::busy(wedgedText);
        const auto ending = lane.run(limit, counting, std::move(work));
        if (ending == WatchedQueue::Ending::done) return;
        {
            std::lock_guard lock(stateLock);
            wedged = true;
        }
        // Stalled behind a call that overran: that call's caller has already said so.
        if (ending == WatchedQueue::Ending::stalled) throw Failure::busy(wedgedText);
        const auto text = name + ": модель не ответила за " + wholeSeconds(limit) + " с";
        say(text + " — движок помечен зависшим");
        throw Failure::busy(text);
    }

    void loadOnQueue() {
        // Two callers may both find the model unloaded and queue a load; the second one ends here.
        if (ctx) return;
        if (log) wireRuntimeLog(engine, log);
        auto file = modelFile();
        // Looked up anew at each load, so a model file that arrived after construction is found.
        if (!file) {
            throw Failure::model("не нашла " + modelName + " ни в бандле, ни в " + modelsDirectory().string());
        }
        auto params = engine->contextDefaultParams();
        params.useGpu = true;
        const double start = clock->uptime();
        auto context = engine->initFromFile(file->string(), params);
        if (!context) throw Failure::model("модель не открылась: " + file->string());
        ctx = std::move(context);
        {
            std::lock_guard lock(stateLock);
            // Raised only once ctx is in place, so a failed open leaves the flag false and the
            // next load() tries again.
            loaded = true;
        }
        say("модель поднята за " + platform::decimalText(clock->uptime() - start, 1) + " с — " +
            loggable(file->filename().string()));
    }

    // The given file wins while it exists; otherwise the same name is searched for in the usual
    // folders.
    std::optional<std::filesystem::path> modelFile() const {
        if (explicitURL && isFile(*explicitURL)) return explicitURL;
        return locate(modelName, bundle);
    }

    // The end of a call's work on the queue: the unload asked meanwhile.
    void endCall() {
        // The exchange takes the request and clears it in one step, so one request does not also
        // free a model loaded later.
        if (unloadAfterCall.exchange(false)) unloadOnQueue();
    }

    void unloadOnQueue() {
        if (!ctx) return;
        ctx.reset();
        {
            std::lock_guard lock(stateLock);
            loaded = false;
        }
        say("модель отпущена");
    }

    platform::whisper::FullParams parameters(const std::optional<std::string>& language, bool translate) const {
        auto params = engine->fullDefaultParams(platform::whisper::SamplingStrategy::greedy);
        params.strategy = platform::whisper::SamplingStrategy::greedy;
        params.nThreads = threads;
        params.translate = translate;
        // The context is reused between recordings, so text from an earlier one must not prompt
        // the next.
        params.noContext = true;
        params.noTimestamps = true;
        params.printSpecial = false;
        params.printProgress = false;
        params.printRealtime = false;
        params.printTimestamps = false;
        // An absent or unlisted code falls back to whisper's own detection.
        params.language = acceptedRecognitionLanguage(language).value_or("auto");
        // Setting this true would make whisper stop after detecting the language, with no text;
        // "auto" already asks for detection.
        params.detectLanguage = false;
        params.suppressBlank = true;
        params.suppressNst = true;
        // A decode that misses the entropy or log-probability threshold below is tried again at a
        // temperature raised by this step.
        params.temperatureInc = 0.2f;
        params.entropyThold = 2.4f;
        params.logprobThold = -1.0f;
        params.noSpeechThold = 0.6f;
        return params;
    }
};

Transcriber::Transcriber(std::unique_ptr<Core> core) : core_(std::move(core)) {}

Transcriber::~Transcriber() {
    if (!core_->isWedged()) return; // the context is freed and the idle queue joined
    // A hung call may still be using the context and blocks the queue's thread: leave both to
    // it, parked where the process can still reach them.
    static auto* parked = new std::vector<std::unique_ptr<Core>>;
    static std::mutex parkedLock;
    std::lock_guard lock(parkedLock);
    parked->push_back(std::move(core_));
}

std::shared_ptr<Transcriber> Transcriber::withModelURL(std::filesystem::path modelURL, Log log,
                                                       Dependencies dependencies) {
    // Taken before modelURL is moved from; it is also the name searched for when the given file is
    // gone.
    auto name = modelURL.filename().string();
    return std::shared_ptr<Transcriber>(new Transcriber(
        std::make_unique<Core>(std::move(modelURL), std::move(name), std::move(log), std::move(dependencies))));
}

std::shared_ptr<Transcriber> Transcriber::withModelName(const std::string& modelName, Log log,
                                                        Dependencies dependencies) {
    const bool offered = SettingsChoices::contains(SettingsChoices::whisperModelFiles(), modelName);
    if (!offered && log) log("модель «" + loggable(modelName) + "» не из списка — беру " + defaultModelName);
    return std::shared_ptr<Transcriber>(new Transcriber(std::make_unique<Core>(
        std::nullopt, offered ? modelName : defaultModelName, std::move(log), std::move(dependencies))));
}

std::shared_ptr<Transcriber> Transcriber::withModelURL(std::filesystem::path modelURL, Log log) {
    return withModelURL(std::move(modelURL), std::move(log), Dependencies{});
}

std::shared_ptr<Transcriber> Transcriber::withModelName(const std::string& modelName, Log log) {
    return withModelName(modelName, std::move(log), Dependencies{});
}

std::string Transcriber::transcribe(std::vector<float> samples, const std::optional<std::string>& language,
                                    bool translate) {
    // Trimmed before the limit is computed, so a long silent tail does not lengthen the wait.
    samples.resize(keptSampleCount(samples));
    if (samples.empty()) return {};
    if (auto failure = load()) throw Failure::model(*failure);

    auto params = core_->parameters(language, translate);
    const double limit = recognitionLimit(core_->limits, samples.size());
    // Shared with the work because a caller that times out leaves while the work may still write
    // here. The samples and parameters are moved into the work for the same reason; the bare core
    // pointer holds because a wedged core is parked, not freed.
    auto text = std::make_shared<std::string>();
    core_->onOwner("расшифровка", limit, Counting::fromStart,
                   [core = core_.get(), text, params = std::move(params), samples = std::move(samples)] {
                       // An unload can get onto the queue between load() and this work.
                       if (!core->ctx) throw Failure::model("модель не загружена");
                       const int code = core->ctx->full(params, samples);
                       std::string joined;
                       // After a failed run the count is 0, so no segment is read.
                       for (int i = 0, count = code == 0 ? core->ctx->segmentCount() : 0; i < count; ++i) {
                           joined += core->ctx->segmentText(i);
                       }
                       // Comes after the segments are read, because it may free the context that
                       // holds them, and before the throw, so a failed run honours a waiting
                       // unload too.
                       core->endCall();
                       if (code != 0) throw Failure::run(code);
                       *text = platform::unicode::trimmed(joined);
                   });
    return *text;
}

// Returns none when the model is loaded, else the error's text, already logged; transcribe() turns
// that text into a model failure.
std::optional<std::string> Transcriber::load() {
    if (core_->isLoaded()) return std::nullopt;
    try {
        core_->onOwner("загрузка модели", core_->limits.load, Counting::fromStart, [core = core_.get()] {
            try {
                core->loadOnQueue();
            } catch (...) {
                // An unload requested during the load is served on failure as well, or the request
                // would linger and free the next model loaded.
                core->endCall();
                throw;
            }
            core->endCall();
        });
        return std::nullopt;
    } catch (const std::exception& error) {
        std::string text = error.what();
        core_->say("распознавание недоступно: " + loggable(text));
        return text;
    }
}

void Transcriber::unload() {
    if (core_->isWedged()) {
        core_->say("модель не отпускаю: владелец завис");
        return;
    }
    // Behind a running recognition the caller (the quit, a model change) does not wait: the
    // recognition frees the context as it ends. Asked before the look, so that a call ending
    // in between either sees the ask or leaves the queue free for the unload below.
    core_->unloadAfterCall = true;
    if (core_->lane.busy()) {
        core_->say("модель отпущу, как только закончится распознавание");
        return;
    }
    // Nothing is running, so the request is withdrawn; left set, it would make the next load free
    // its model as it ends.
    core_->unloadAfterCall = false;
    try {
        core_->onOwner("выгрузка модели", core_->limits.unload, Counting::fromWait,
                       [core = core_.get()] { core->unloadOnQueue(); });
    } catch (const std::exception&) {
        // Not reported: a time-out has marked the transcriber wedged and said so.
    }
}

bool Transcriber::isLoaded() const { return core_->isLoaded(); }

bool Transcriber::isWedged() const { return core_->isWedged(); }

const std::string& Transcriber::modelName() const { return core_->modelName; }

std::optional<std::filesystem::path> Transcriber::modelFile() const { return core_->modelFile(); }

// The first existing file wins, in this order: the bundle's models folder, the bundle's resource
// root, the user's models folder, then the folder that contains the bundle.
std::optional<std::filesystem::path> Transcriber::locate(const std::string& name, const AppBundle& bundle) {
    std::vector<std::filesystem::path> candidates;
    if (bundle.resourceFolder) {
        candidates.push_back(*bundle.resourceFolder / "models" / name);
        candidates.push_back(*bundle.resourceFolder / name);
    }
    candidates.push_back(modelsDirectory() / name);
    candidates.push_back(bundle.folder.parent_path() / name);
    for (auto& candidate : candidates) {
        if (isFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::filesystem::path Transcriber::modelsDirectory() {
    return platform::paths::applicationSupportDirectory() / bundleName() / "models";
}

std::string Transcriber::bundleName() { return defaultAppName; }

// Scans back to the last loud sample and keeps 4800 more. Of 16000 samples with the last loud one
// at index 7999, 8000 + 4800 = 12800 are kept; with it at index 15000 the sum 19801 is capped at
// 16000. A recording with no loud sample is kept whole, and an empty one gives 0.
std::size_t Transcriber::keptSampleCount(std::span<const float> samples) {
    for (std::size_t i = samples.size(); i-- > 0;) {
        if (std::fabs(samples[i]) > loudSample) return std::min(samples.size(), i + 1 + quietTailSamples);
    }
    return samples.size();
}

// Leaves two processors to the rest of the system, within 1 to 8 threads: 2 processors give 1, 6
// give 4 and 16 give 8.
int Transcriber::threadCount(int activeProcessors) { return std::clamp(activeProcessors - 2, 1, 8); }

// The larger of the fixed minimum and the audio's share. With a minimum of 60 s and 2 s per audio
// second, 160000 samples (10 s) get 60 s and 640000 samples (40 s) get 80 s.
double Transcriber::recognitionLimit(const Limits& limits, std::size_t sampleCount) {
    return std::max(limits.recognise,
                    limits.recognisePerAudioSecond * static_cast<double>(sampleCount) / recordingSampleRate);
}

} // namespace parlix
