#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvox {

// The grammar normaliser of seven languages over the Lextide C interface: written text to the
// words a synthesizer says ("I have $5." to "I have five dollars."). Stateless; safe from any
// thread.
class NemoTextNormalizer {
public:
    enum class Language { english, mandarin, japanese, french, spanish, german, hindi };

    // "en", "zh", "ja", "fr", "es", "de", "hi".
    static std::string_view rawValue(Language language);
    // The language of exactly one of those codes.
    static std::optional<Language> language(std::string_view rawValue);

    // The normalised text, or the text itself when the library gives NULL.
    static std::string normalize(std::string_view text, Language language);
    static bool isAvailable() { return true; }
};

} // namespace norvox
