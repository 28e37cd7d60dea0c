#pragma once

#include "ParlixShell/Engines/Parakeet.hpp"
#include "ParlixShell/Engines/Transcriber.hpp"
#include "ParlixShell/Translation/TextTranslator.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

class I18n;
class Settings;

// Which recognizer turns a recording into text, and the hints that keep the user informed
// while the Parakeet models are prepared. The setting "model" chooses: "parakeet" (the
// default) recognises with the Parakeet adapter once it is ready, and with the whisper
// transcriber meanwhile, so a dictation never waits for a download; any other value is a
// whisper model and recognises with the transcriber. Parakeet's text is translated to English
// afterwards when asked; whisper translates by itself.
//
// The application delegate owns one and forwards its recognise and Parakeet-state operations
// here. Thread safety: recognise() is called on a background queue and blocks it for as long
// as the engine takes; parakeetChanged() runs on the main queue. The object keeps no state of
// its own.
class EngineChoice {
public:
    using Flash = std::function<void(const std::string& text, double seconds)>;

    struct Dependencies {
        const Settings& settings; // "model" chooses the engine
        const I18n& i18n;         // the hints' texts
        Parakeet& parakeet;
        // The delegate's current whisper transcriber; called for every whisper recognition.
        std::function<std::shared_ptr<Transcriber>()> transcriber;
        std::shared_ptr<TextTranslator> translator;     // Parakeet's text to English, on the device
        Flash flash = {};                               // the island's hint; none: no hints
        std::function<void(std::string_view)> log = {}; // default: the application log
    };

    explicit EngineChoice(Dependencies dependencies);

    // Recognises 16 kHz mono samples. `language` is a recognition language from the settings
    // (empty, absent or unknown: automatic); `translate` asks for English output. Returns the
    // final text or throws the error of the engine that ran (Parakeet::Failure,
    // Transcriber::Failure, or what the transcriber's work threw).
    std::string recognise(std::vector<float> samples, const std::optional<std::string>& language, bool translate) const;
    // Turns a change of the Parakeet adapter's state into a hint.
    void parakeetChanged(const ParakeetState& state) const;

    // Hint durations, in seconds.
    static constexpr double progressSeconds = 3;
    static constexpr double readySeconds = 3;
    static constexpr double failedSeconds = 5;

private:
    std::string withWhisper(std::vector<float> samples, const std::optional<std::string>& language,
                            bool translate) const;
    std::string toEnglish(const std::string& text) const;
    void say(const std::string& line) const;

    Dependencies dependencies_;
};

} // namespace parlix
