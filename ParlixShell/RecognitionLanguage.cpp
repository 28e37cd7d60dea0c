/*
 * Holds the fixed list of languages offered for recognition and checks a language code against it,
 * so a code is accepted only when the list has it.
 */
#include "ParlixShell/RecognitionLanguage.hpp"

#include <algorithm>

namespace parlix {

const std::vector<RecognitionLanguage>& recognitionLanguages() {
    static const std::vector<RecognitionLanguage> languages{
        {"", "lang.auto", ""},   {"ru", "lang.ru", ""}, {"he", "lang.he", ""},    {"en", "lang.en", ""},
        {"es", "", "Español"},   {"de", "", "Deutsch"}, {"fr", "", "Français"},   {"it", "", "Italiano"},
        {"pt", "", "Português"}, {"pl", "", "Polski"},  {"nl", "", "Nederlands"}, {"sv", "", "Svenska"},
        {"cs", "", "Čeština"},   {"tr", "", "Türkçe"},  {"uk", "", "Українська"}, {"el", "", "Ελληνικά"},
        {"ar", "", "العربية"},   {"hi", "", "हिन्दी"},   {"zh", "", "中文"},       {"ja", "", "日本語"},
        {"ko", "", "한국어"},
    };
    return languages;
}

std::optional<std::string> acceptedRecognitionLanguage(const std::optional<std::string>& code) {
    // Handled before the search because the list has an entry with an empty code, which would
    // match and come back as an empty string instead of nothing.
    if (!code || code->empty()) return std::nullopt;
    const auto& languages = recognitionLanguages();
    // The comparison is exact: "en" passes, while "EN" or "en-US" gives nothing.
    const bool offered = std::any_of(languages.begin(), languages.end(),
                                     [&](const RecognitionLanguage& language) { return language.code == *code; });
    if (!offered) return std::nullopt;
    return code;
}

} // namespace parlix
