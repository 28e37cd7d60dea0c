/*
 * Translates text on the device through the ct2shim library. translate() first settles requests
 * that need no engine, then has engine() open the kit on first need, posts the work to a queue and
 * waits up to a time limit. Caller and work item share a Call for the result and the State for the
 * engine, so an item that outlasts its caller still finds both alive. Such items are counted in
 * overdue, and new work is refused until they end.
 */
#include "ParlixShell/Translation/Translator.hpp"

#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Translation/ModelDownloadFailure.hpp"
#include "ParlixShell/Translation/TranslationModel.hpp"
#include "ct2shim/ct2shim.h"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/langid/Cld2LanguageRecognizer.hpp"

#include <atomic>
#include <mutex>
#include <system_error>

namespace parlix {

namespace {

constexpr int bridgeThreads = 4;
constexpr std::size_t errorBufferSize = 512;
constexpr const char* tokenizerFile = "sentencepiece.bpe.model";

} // namespace

// Shared with the work items, which may outlive a caller that stopped waiting.
struct Translator::State {
    std::mutex lock;              // guards ctx and its opening
    ct2shim_ctx* ctx = nullptr;   // set once by the first successful open
    std::atomic<int> overdue = 0; // calls whose caller gave up and that still run

    // Runs when the last holder lets go, either the translator or a late work item, so the engine
    // is not closed under a running translation.
    ~State() { ct2shim_close(ctx); }
};

// One translation: written by the work item, read by the caller after the signal or under the mutex.
struct Translator::Call {
    platform::dispatch::Semaphore done;
    std::mutex mutex;
    Outcome outcome;
    // Tells a caller whose wait ran out that the result arrived after all.
    bool finished = false;
    // Tells the work item that it was counted in overdue and must take that count back.
    bool abandoned = false;
};

Translator::Translator(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), state_(std::make_shared<State>()) {
    if (!dependencies_.kitFolder) dependencies_.kitFolder = [] { return TranslationModel::kitFolder(); };
    if (!dependencies_.recognizer)
        dependencies_.recognizer = std::make_shared<platform::langid::Cld2LanguageRecognizer>();
    if (!dependencies_.workQueue) dependencies_.workQueue = &platform::dispatch::globalQueue();
    if (!dependencies_.clock) dependencies_.clock = &platform::dispatch::Clock::system();
    if (!dependencies_.wait)
        dependencies_.wait = [](platform::dispatch::Semaphore& done, double seconds) { return done.waitFor(seconds); };
}

Translator::~Translator() = default;

const std::set<std::string, std::less<>>& Translator::languages() {
    static const std::set<std::string, std::less<>> codes{"en", "ru", "he", "es", "de", "fr", "it", "pt", "tr",
                                                          "pl", "uk", "zh", "ja", "ko", "ar", "fa", "hi"};
    return codes;
}

// Shares tokenizerFile with the calls that open the kit, so the presence check and the opening
// name the same file.
const std::array<std::string, 4>& Translator::kitFiles() {
    static const std::array<std::string, 4> names{"model.bin", "shared_vocabulary.json", "config.json", tokenizerFile};
    return names;
}

std::filesystem::path Translator::kitFolder() const { return dependencies_.kitFolder(); }

bool Translator::kitPresent() const {
    const auto folder = kitFolder();
    for (const auto& name : kitFiles()) {
        // With an error code, a path that cannot be examined counts as missing instead of
        // throwing.
        std::error_code error;
        if (!std::filesystem::exists(folder / name, error)) return false;
    }
    return true;
}

std::optional<std::string> Translator::detectLanguage(std::string_view text) const {
    auto identifier = dependencies_.recognizer->dominantLanguage(text);
    if (!identifier) return std::nullopt;
    // "zh-Hant" and the like: the bare language code is the first non-empty part.
    std::string_view rest = *identifier;
    // Skips empty parts: "zh-Hant" gives "zh", "-he" gives "he", and "-" leaves nothing, so no
    // language is reported.
    while (!rest.empty()) {
        auto dash = rest.find('-');
        auto part = rest.substr(0, dash);
        if (!part.empty()) return std::string(part);
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    return std::nullopt;
}

ct2shim_ctx* Translator::engine() {
    // Held during the opening too, so simultaneous first callers wait and then share one engine. A
    // failed opening leaves ctx null, and the next call tries again, which lets a kit installed
    // later be picked up without a restart.
    std::lock_guard lock(state_->lock);
    if (state_->ctx) return state_->ctx;
    if (!kitPresent()) return nullptr;
    const auto folder = kitFolder();
    const double start = dependencies_.clock->uptime();
    char error[errorBufferSize] = {};
    auto* ctx = ct2shim_open(folder.c_str(), (folder / tokenizerFile).c_str(), bridgeThreads, error, sizeof error);
    if (!ctx) {
        say("переводчик не поднялся: " + loggable(error));
        return nullptr;
    }
    say("переводчик поднят за " + platform::decimalText(dependencies_.clock->uptime() - start, 1) + " с");
    state_->ctx = ctx;
    return ctx;
}

Translator::Outcome Translator::translate(const std::string& text, const std::string& target) {
    const auto trimmed = platform::unicode::trimmed(text);
    // Blank text comes back unchanged, with its white space, and needs neither a known target nor
    // a kit.
    if (trimmed.empty()) return Outcome::done(text);
    if (!languages().contains(target)) return Outcome::unavailable("язык «" + target + "» модель не умеет");
    const auto source = detectLanguage(trimmed);
    if (!source) return Outcome::unavailable("не удалось определить язык сказанного");
    // Returns the text as given, not the trimmed copy, and before the engine is opened, so this
    // works without a kit.
    if (*source == target) return Outcome::done(text);
    if (!languages().contains(*source)) return Outcome::unavailable("язык источника «" + *source + "» модель не умеет");
    auto* ctx = engine();
    if (!ctx) return Outcome::unavailable("комплект модели не на месте: " + kitFolder().string());
    // A call whose caller gave up still holds the engine; another one would only pile up behind it.
    if (state_->overdue.load() > 0) return Outcome::unavailable("переводчик ещё не закончил прошлый перевод");

    auto call = std::make_shared<Call>();
    // Everything is captured by value, since the caller's strings may be gone when the item runs.
    // Holding state keeps ctx open until the item has finished.
    dependencies_.workQueue->post([state = state_, call, ctx, trimmed, source = *source, target] {
        char error[errorBufferSize] = {};
        char* result = ct2shim_translate(ctx, trimmed.c_str(), source.c_str(), target.c_str(), error, sizeof error);
        // The outcome is built before the shim's buffer is freed on the next line.
        auto outcome = result ? Outcome::done(result) : Outcome::unavailable(error);
        ct2shim_free_text(result);
        bool abandoned = false;
        {
            std::lock_guard lock(call->mutex);
            call->outcome = std::move(outcome);
            call->finished = true;
            abandoned = call->abandoned;
        }
        // The caller raises the count while holding call->mutex, so an item that read abandoned as
        // true always lowers it after the raise, and the count cannot drop below zero.
        if (abandoned) --state->overdue;
        call->done.signal();
    });
    const bool answered = dependencies_.wait(call->done, dependencies_.timeLimit);
    std::lock_guard lock(call->mutex);
    // An item may finish between the end of the wait and the lock above; finished is then true and
    // its result is still returned. Otherwise overdue goes from 0 to 1, and the item brings it
    // back to 0 when it ends.
    if (answered || call->finished) return call->outcome;
    call->abandoned = true;
    ++state_->overdue;
    return Outcome::unavailable("переводчик не ответил за " + platform::decimalText(dependencies_.timeLimit) + " с");
}

// Opens an engine of its own and closes it at once, leaving a translator's shared one alone. The
// shim's error text is dropped; the caller sees only the modelOpen failure.
void Translator::validateKit(const std::filesystem::path& folder) {
    char error[errorBufferSize] = {};
    auto* ctx = ct2shim_open(folder.c_str(), (folder / tokenizerFile).c_str(), bridgeThreads, error, sizeof error);
    if (!ctx) throw ModelDownloadFailure::modelOpen();
    ct2shim_close(ctx);
}

} // namespace parlix
