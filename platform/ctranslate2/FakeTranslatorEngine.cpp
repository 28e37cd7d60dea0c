/*
 * Answers translation calls from a script instead of a model. The constructor installs a factory
 * whose engines share one State with the fake, so settings changed on the fake also reach engines
 * already open. A call records itself, waits while calls are held, copies the script under the
 * mutex, then replies unlocked and counts itself finished. One condition variable serves the held
 * calls and the waiting tests alike, so whatever changes a condition they wait on must notify it.
 */
#include "platform/ctranslate2/FakeTranslatorEngine.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace platform::ctranslate2 {

// Owned jointly by the fake, its factory and its engines, so an engine that outlives the fake
// still has valid state. The mutex guards every other field.
struct FakeTranslatorEngine::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::optional<std::string> openFailure;
    std::optional<std::string> translateFailure;
    Reply reply;
    std::vector<std::string> appended;
    bool holding = false;
    std::vector<EngineRequest> opened;
    std::vector<Call> calls;
    std::size_t finished = 0;

    void finishOne() {
        std::lock_guard lock(mutex);
        ++finished;
        changed.notify_all();
    }
};

namespace {

std::vector<TranslationResult> defaultReply(const FakeTranslatorEngine::Call& call,
                                            const std::vector<std::string>& appended) {
    // Used for sources beyond the end of target_prefix, which may be the shorter list: with 3
    // sources and 1 prefix, the last two hypotheses start empty.
    static const std::vector<std::string> noPrefix;
    std::vector<TranslationResult> results;
    for (std::size_t i = 0; i < call.source.size(); ++i) {
        auto hypothesis = FakeTranslatorEngine::echo(call.source[i],
                                                     i < call.target_prefix.size() ? call.target_prefix[i] : noPrefix);
        hypothesis.insert(hypothesis.end(), appended.begin(), appended.end());
        results.push_back(TranslationResult{{std::move(hypothesis)}});
    }
    return results;
}

} // namespace

class FakeTranslatorEngine::Engine final : public TranslatorEngine {
public:
    explicit Engine(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::vector<TranslationResult> translate_batch(const std::vector<std::vector<std::string>>& source,
                                                   const std::vector<std::vector<std::string>>& target_prefix,
                                                   const TranslationOptions& options, std::size_t max_batch_size,
                                                   BatchType batch_type) override {
        Call call{source, target_prefix, options, max_batch_size, batch_type};
        std::unique_lock lock(state_->mutex);
        // Recorded before the wait, so waitForCalls() can see a call that is still held.
        state_->calls.push_back(call);
        state_->changed.notify_all();
        // The wait gives up the mutex while blocked, which lets release() and the setters in.
        state_->changed.wait(lock, [&] { return !state_->holding; });
        // Copied only after the wait, so a script changed while the call was held applies to it.
        auto failure = state_->translateFailure;
        auto reply = state_->reply;
        auto appended = state_->appended;
        lock.unlock();
        // The reply runs unlocked, so calls overlap as on a real engine and a reply may use the fake.
        struct Finish {
            State& state;
            // Runs on a return and on a throw alike. It locks the mutex itself, so the lock above
            // must already be released or the thread would deadlock.
            ~Finish() { state.finishOne(); }
        } finish{*state_};
        if (failure) throw std::runtime_error(*failure);
        return reply ? reply(call) : defaultReply(call, appended);
    }

private:
    std::shared_ptr<State> state_;
};

FakeTranslatorEngine::FakeTranslatorEngine() : state_(std::make_shared<State>()) {
    // The factory captures the shared state and not the fake itself, and the factory it replaces
    // is kept for the destructor to put back.
    previous_ =
        installEngineFactory([state = state_](const EngineRequest& request) -> std::unique_ptr<TranslatorEngine> {
            std::lock_guard lock(state->mutex);
            // Recorded before the checks, so opened() lists failed opens too.
            state->opened.push_back(request);
            if (state->openFailure) throw std::runtime_error(*state->openFailure);
            // With an error code, a path that cannot be examined counts as no file and gets the
            // same exception as a missing one.
            std::error_code error;
            if (!std::filesystem::is_regular_file(std::filesystem::path(request.model_path) / "model.bin", error))
                throw std::runtime_error("no model.bin in " + request.model_path);
            return std::make_unique<Engine>(state);
        });
}

FakeTranslatorEngine::~FakeTranslatorEngine() {
    // Held calls must be let go here, since nobody could release them once the fake is gone.
    release();
    // Puts back the factory found at construction, so nested fakes must be destroyed in reverse
    // order.
    installEngineFactory(std::move(previous_));
}

std::vector<std::string> FakeTranslatorEngine::echo(const std::vector<std::string>& source,
                                                    const std::vector<std::string>& prefix) {
    std::vector<std::string> hypothesis = prefix;
    // The first token is dropped whatever it is: source {"en", "Hello", "</s>"} with prefix {"de"}
    // gives {"de", "Hello"}. An empty source gives the prefix alone, and the begin != end test
    // below keeps end[-1] inside the range.
    auto begin = source.empty() ? source.end() : source.begin() + 1;
    auto end = source.end();
    if (begin != end && end[-1] == "</s>") --end;
    hypothesis.insert(hypothesis.end(), begin, end);
    return hypothesis;
}

void FakeTranslatorEngine::reset() {
    std::lock_guard lock(state_->mutex);
    state_->openFailure.reset();
    state_->translateFailure.reset();
    state_->reply = nullptr;
    state_->appended.clear();
    state_->holding = false;
    state_->opened.clear();
    state_->calls.clear();
    state_->finished = 0;
    // Clearing the hold flag wakes nobody by itself; held calls go on from here and find the
    // cleared script.
    state_->changed.notify_all();
}

void FakeTranslatorEngine::failOpen(std::optional<std::string> message) {
    std::lock_guard lock(state_->mutex);
    state_->openFailure = std::move(message);
}

void FakeTranslatorEngine::setReply(Reply reply) {
    std::lock_guard lock(state_->mutex);
    state_->reply = std::move(reply);
}

void FakeTranslatorEngine::appendToHypotheses(std::vector<std::string> tokens) {
    std::lock_guard lock(state_->mutex);
    state_->appended = std::move(tokens);
}

void FakeTranslatorEngine::failTranslations(std::optional<std::string> message) {
    std::lock_guard lock(state_->mutex);
    state_->translateFailure = std::move(message);
}

void FakeTranslatorEngine::hold() {
    // Calls already past their wait are not stopped.
    std::lock_guard lock(state_->mutex);
    state_->holding = true;
}

void FakeTranslatorEngine::release() {
    std::lock_guard lock(state_->mutex);
    state_->holding = false;
    state_->changed.notify_all();
}

std::vector<EngineRequest> FakeTranslatorEngine::opened() const {
    std::lock_guard lock(state_->mutex);
    return state_->opened;
}

std::vector<FakeTranslatorEngine::Call> FakeTranslatorEngine::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::size_t FakeTranslatorEngine::callCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls.size();
}

std::size_t FakeTranslatorEngine::finishedCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

bool FakeTranslatorEngine::waitForCalls(std::size_t count, double seconds) const {
    std::unique_lock lock(state_->mutex);
    // Returns at once when enough calls are already recorded; the count starts again at reset().
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [&] { return state_->calls.size() >= count; });
}

bool FakeTranslatorEngine::waitForFinished(std::size_t count, double seconds) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [&] { return state_->finished >= count; });
}

} // namespace platform::ctranslate2
