/*
 * Looks up each language pack's name, depth and folder in one constant table, and finds a language
 * again by comparing names against that same table.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsLanguage.hpp"

namespace norvox {
namespace {

struct LanguageFacts {
    std::string_view rawValue;
    int transformerLayers;
};

// Indexed by the enumeration's order.
constexpr std::array<LanguageFacts, allPocketTtsLanguages.size()> languageTable{{
    {"english", 6},
    {"french_24l", 24},
    {"german", 6},
    {"german_24l", 24},
    {"italian", 6},
    {"italian_24l", 24},
    {"portuguese", 6},
    {"portuguese_24l", 24},
    {"spanish", 6},
    {"spanish_24l", 24},
}};

// The enumerator's value is the row index, so a new language needs its row at the same position.
// Rows missing at the end would still compile, as an empty name with 0 layers.
const LanguageFacts& facts(PocketTtsLanguage language) { return languageTable[static_cast<std::size_t>(language)]; }

} // namespace

std::string_view rawValue(PocketTtsLanguage language) { return facts(language).rawValue; }

// Goes through rawValue, so both directions share the table's spelling.
std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view text) {
    for (auto language : allPocketTtsLanguages) {
        if (rawValue(language) == text) return language;
    }
    return std::nullopt;
}

int transformerLayers(PocketTtsLanguage language) { return facts(language).transformerLayers; }

std::string repoSubdirectory(PocketTtsLanguage language) { return "v2.1/" + std::string(rawValue(language)); }

} // namespace norvox
