/*
 * Simulates the recognition runtime on one mutex-guarded state block, which the engine and its
 * contexts hold through a shared pointer. Loads and transcriptions record themselves first, then
 * wait at their gate, and only then read the configured outcome, so a script or load failure set
 * while a call is held still applies to it. One condition variable carries both events: a caller
 * arriving at a gate and a gate being opened.
 */
#include "platform/whisper/FakeWhisperEngine.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace platform::whisper {

struct FakeWhisperEngine::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    LogCallback sink;
    Script script;
    bool loadFails = false;
    // Both arrays are indexed by index(): 0 for load, 1 for full. `blocked` counts the threads now
    // waiting at each gate.
    bool held[2] = {false, false};
    int blocked[2] = {0, 0};
    int loads = 0;
    std::vector<std::string> loadedPaths;
    ContextParams lastContextParams;
    int liveContexts = 0;
    int freedContexts = 0;
    std::vector<FullCall> fullCalls;

    static int index(Operation operation) { return operation == Operation::load ? 0 : 1; }

    // Blocks the calling thread while `operation` is held. Expects the lock to be held.
    void passGate(std::unique_lock<std::mutex>& lock, Operation operation) {
        const int i = index(operation);
        if (!held[i]) return;
        // Counted before the notification, so waitUntilBlocked() finds the new value when it
        // wakes. The wait gives up the mutex, which lets release() in, and rechecks the gate at
        // each wake-up because the condition variable is shared.
        ++blocked[i];
        changed.notify_all();
        changed.wait(lock, [&] { return !held[i]; });
        --blocked[i];
    }

    // Calls the sink outside the lock, so a sink may call back into the fake.
    void log(std::unique_lock<std::mutex>& lock, LogLevel level, const std::string& text) {
        // The copy stays valid if logSet() replaces the sink during the call. Other threads may
        // change the state while the lock is open, so callers must not rely on values read before
        // logging.
        LogCallback callback = sink;
        lock.unlock();
        if (callback) callback(level, text);
        lock.lock();
    }
};

namespace {

class FakeWhisperContext : public WhisperContext {
public:
    explicit FakeWhisperContext(std::shared_ptr<FakeWhisperEngine::State> state) : state_(std::move(state)) {}
    ~FakeWhisperContext() override {
        // The guard unlocks at the end of this body, before the member `state_` is released, so
        // the mutex still exists even when this context is the last owner.
        std::lock_guard lock(state_->mutex);
        --state_->liveContexts;
        ++state_->freedContexts;
    }

    int full(const FullParams& params, std::span<const float> samples) override {
        std::unique_lock lock(state_->mutex);
        // Recorded ahead of the gate, so a held call already appears in fullCalls(). Only the
        // number of samples is kept, not the audio.
        state_->fullCalls.push_back({params, samples.size()});
        state_->passGate(lock, FakeWhisperEngine::Operation::full);
        const auto& script = state_->script;
        // Cleared before the return code is checked, so a failed run does not leave the segments
        // of an earlier one; `language_` keeps its previous value then.
        segments_.clear();
        if (script.returnCode != 0) return script.returnCode;
        segments_ = script.segments;
        // With the default script, "auto" or an empty language reports "en", while an explicit
        // "de" is reported back as "de".
        const bool automatic = params.language.empty() || params.language == "auto";
        language_ = automatic ? script.detectedLanguage : params.language;
        return 0;
    }
    int segmentCount() const override { return static_cast<int>(segments_.size()); }
    std::string segmentText(int index) const override {
        if (index < 0 || index >= segmentCount()) return {};
        return segments_[static_cast<std::size_t>(index)];
    }
    std::string detectedLanguage() const override { return language_; }

private:
    std::shared_ptr<FakeWhisperEngine::State> state_;
    std::vector<std::string> segments_;
    std::string language_;
};

} // namespace

FakeWhisperEngine::FakeWhisperEngine() : state_(std::make_shared<State>()) {}

FakeWhisperEngine::~FakeWhisperEngine() {
    std::lock_guard lock(state_->mutex);
    // Threads held in full() can finish after this, since their context keeps the state alive.
    state_->held[0] = state_->held[1] = false;
    state_->changed.notify_all();
}

void FakeWhisperEngine::logSet(LogCallback callback) {
    std::lock_guard lock(state_->mutex);
    state_->sink = std::move(callback);
}

std::unique_ptr<WhisperContext> FakeWhisperEngine::initFromFile(const std::string& path, const ContextParams& params) {
    std::unique_lock lock(state_->mutex);
    ++state_->loads;
    state_->lastContextParams = params;
    state_->log(lock, LogLevel::info, "loading model from '" + path + "'");
    state_->passGate(lock, Operation::load);
    std::error_code error;
    // The error_code overload makes a path that cannot be examined count as not loadable instead
    // of throwing.
    if (state_->loadFails || !std::filesystem::is_regular_file(path, error)) {
        state_->log(lock, LogLevel::error, "failed to load model from '" + path + "'");
        return nullptr;
    }
    state_->loadedPaths.push_back(path);
    // Balanced by the context's destructor, which moves the count from live to freed.
    ++state_->liveContexts;
    return std::make_unique<FakeWhisperContext>(state_);
}

void FakeWhisperEngine::setScript(Script script) {
    std::lock_guard lock(state_->mutex);
    state_->script = std::move(script);
}

void FakeWhisperEngine::setLoadFails(bool fails) {
    std::lock_guard lock(state_->mutex);
    state_->loadFails = fails;
}

void FakeWhisperEngine::hold(Operation operation) {
    std::lock_guard lock(state_->mutex);
    state_->held[State::index(operation)] = true;
}

void FakeWhisperEngine::release(Operation operation) {
    std::lock_guard lock(state_->mutex);
    state_->held[State::index(operation)] = false;
    state_->changed.notify_all();
}

bool FakeWhisperEngine::waitUntilBlocked(Operation operation, double seconds) const {
    std::unique_lock lock(state_->mutex);
    const int i = State::index(operation);
    // Returns the predicate's final value: true at once if a call is already blocked, even with
    // zero seconds.
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [&] { return state_->blocked[i] > 0; });
}

void FakeWhisperEngine::emitLog(LogLevel level, const std::string& text) const {
    std::unique_lock lock(state_->mutex);
    state_->log(lock, level, text);
}

bool FakeWhisperEngine::hasLogSink() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<bool>(state_->sink);
}

int FakeWhisperEngine::loadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->loads;
}

std::vector<std::string> FakeWhisperEngine::loadedPaths() const {
    std::lock_guard lock(state_->mutex);
    return state_->loadedPaths;
}

ContextParams FakeWhisperEngine::lastContextParams() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastContextParams;
}

int FakeWhisperEngine::liveContextCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->liveContexts;
}

int FakeWhisperEngine::freedContextCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->freedContexts;
}

std::vector<FakeWhisperEngine::FullCall> FakeWhisperEngine::fullCalls() const {
    std::lock_guard lock(state_->mutex);
    return state_->fullCalls;
}

} // namespace platform::whisper
