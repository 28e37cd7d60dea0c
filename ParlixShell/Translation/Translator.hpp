#pragma once

#include "ParlixShell/Translation/TextTranslator.hpp"
#include "ParlixShell/Translation/TranslatorOutcome.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/Semaphore.hpp"
#include "platform/langid/LanguageRecognizer.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

struct ct2shim_ctx;

namespace parlix {

// The application's view of on-device translation: which languages the model serves, whether
// the kit is installed, the language of a text, and one translation with a hard time limit.
// The bridge context is opened once, on first need, and kept for the life of the object (the
// application keeps one translator for the life of the process). Never throws from translate().
//
// Thread safety: every member may be called from any thread. Opening the bridge is serialised
// by one lock, so concurrent first callers share one context. A translation runs on the work
// queue while its caller waits; a caller that gives up leaves the call running to its end, and
// until it ends further translations are refused rather than piled up on the engine.
class Translator final : public TextTranslator {
public:
    using Outcome = TranslatorOutcome;
    // Waits for `done` to be signalled, at most `seconds`; false when the time ran out.
    using Wait = std::function<bool(platform::dispatch::Semaphore& done, double seconds)>;

    // What a translator works with; empty members take the application's own.
    struct Dependencies {
        std::function<std::filesystem::path()> kitFolder;                       // the installed kit's folder
        std::shared_ptr<const platform::langid::LanguageRecognizer> recognizer; // source language detection
        platform::dispatch::Queue* workQueue = nullptr;                         // where bridge calls run
        const platform::dispatch::Clock* clock = nullptr;                       // times the opening of the model
        Wait wait;                                                              // how a caller waits for a call
        double timeLimit = 25;                                                  // seconds a caller waits for a call
    };

    explicit Translator(Dependencies dependencies);
    ~Translator() override;
    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;

    // The 17 language codes that translation accepts as source and as target.
    static const std::set<std::string, std::less<>>& languages();
    // The kit's files, in download order.
    static const std::array<std::string, 4>& kitFiles();

    Outcome translate(const std::string& text, const std::string& target) override;
    bool kitPresent() const;
    std::optional<std::string> detectLanguage(std::string_view text) const;
    std::filesystem::path kitFolder() const;

    // Opens the kit in `folder` with a short-lived context; throws ModelDownloadFailure
    // (modelOpen) when it does not open.
    static void validateKit(const std::filesystem::path& folder);

private:
    struct State;
    struct Call;
    ct2shim_ctx* engine();

    Dependencies dependencies_;
    std::shared_ptr<State> state_;
};

} // namespace parlix
