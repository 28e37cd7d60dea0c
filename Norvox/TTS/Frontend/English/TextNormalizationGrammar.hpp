#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvox {

// The grammar-driven written-to-spoken normaliser of the text-normalization library, reached
// through its two C functions: one returns a newly allocated NUL-terminated UTF-8 text (or
// null), the other releases such a text, and is called exactly once for every one returned.
// A default-made grammar has no library behind it and gives nothing, as the library does for
// a text it declines. Immutable; safe on any thread when the library functions are.
class TextNormalizationGrammar {
public:
    using Normalize = char* (*)(const char* text, const char* languageCode) noexcept;
    using Release = void (*)(char* text) noexcept;

    TextNormalizationGrammar() = default;
    TextNormalizationGrammar(Normalize normalize, Release release) : normalize_(normalize), release_(release) {}

    // The grammars of the package's text normaliser (Lextide's nemo_tn_fst and nemo_free_string).
    static TextNormalizationGrammar library();

    // The spoken form of `text` in the language ("en", "zh", "ja", "fr", "es", "de", "hi"), or
    // none when the library gives nothing. A text holding a NUL byte is not handed over (the C
    // call would see only its first part) and gives none.
    std::optional<std::string> normalize(std::string_view text, const std::string& languageCode) const;

private:
    Normalize normalize_ = nullptr;
    Release release_ = nullptr;
};

} // namespace norvox
