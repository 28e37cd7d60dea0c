/*
 * Hands a text to the library's C normaliser and copies the answer into a C++ string, so callers
 * never hold memory the library has to release.
 */
#include "Norvox/TTS/Frontend/English/TextNormalizationGrammar.hpp"

#include "Lextide/include/lextide.h"

#include <memory>

namespace norvox {

TextNormalizationGrammar TextNormalizationGrammar::library() { return {&nemo_tn_fst, &nemo_free_string}; }

std::optional<std::string> TextNormalizationGrammar::normalize(std::string_view text,
                                                               const std::string& languageCode) const {
    if (!normalize_ || !release_ || text.find('\0') != std::string_view::npos) return std::nullopt;
    // A string_view need not end in a NUL, so the C call gets a terminated copy.
    const std::string terminated(text);
    const std::unique_ptr<char, Release> result(normalize_(terminated.c_str(), languageCode.c_str()), release_);
    if (!result) return std::nullopt;
    return std::string(result.get());
}

} // namespace norvox
