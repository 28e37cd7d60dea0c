/*
 * Keeps the recognition languages in one constant table and answers the lookups from it. Lookups
 * by enum value index the table directly, while the lookup by text searches it row by row. The
 * decoder prompt is built from the token id found this way and the fixed special tokens.
 */
#include "Norvox/ASR/Offline/CohereAsrConfig.hpp"

namespace norvox {
namespace {

using Language = CohereAsrConfig::Language;
using Tokens = CohereAsrConfig::SpecialTokens;

struct LanguageRow {
    Language language;
    std::string_view rawValue;
    std::string_view englishName;
    std::int32_t tokenId;
};

// Rows must follow the order of the Language enumerators, because row() uses the enumerator's
// value as the index: german is 2, so languages[2] has to be the "de" row.
constexpr std::array<LanguageRow, 14> languages{{
    {Language::english, "en", "English", 62},
    {Language::french, "fr", "French", 69},
    {Language::german, "de", "German", 76},
    {Language::spanish, "es", "Spanish", 169},
    {Language::italian, "it", "Italian", 97},
    {Language::portuguese, "pt", "Portuguese", 149},
    {Language::dutch, "nl", "Dutch", 60},
    {Language::polish, "pl", "Polish", 148},
    {Language::greek, "el", "Greek", 77},
    {Language::arabic, "ar", "Arabic", 28},
    {Language::japanese, "ja", "Japanese", 98},
    {Language::chinese, "zh", "Chinese", 50},
    {Language::vietnamese, "vi", "Vietnamese", 194},
    {Language::korean, "ko", "Korean", 110},
}};

const LanguageRow& row(Language language) { return languages[static_cast<std::size_t>(language)]; }

} // namespace

const std::array<Language, 14> CohereAsrConfig::allLanguages = [] {
    std::array<Language, 14> all{};
    for (std::size_t i = 0; i < languages.size(); ++i)
        all[i] = languages[i].language;
    return all;
}();

std::string_view rawValue(Language language) { return row(language).rawValue; }
std::string_view englishName(Language language) { return row(language).englishName; }
std::int32_t tokenId(Language language) { return row(language).tokenId; }

// The language id fills two neighbouring places: German (76) gives 13764, 7, 4, 16, 76, 76, 5, 9,
// 11, 13.
std::vector<std::int32_t> promptSequence(Language language) {
    const auto id = tokenId(language);
    return {Tokens::wordBoundary, Tokens::startOfContext, Tokens::startToken,  Tokens::emoUndefined, id, id,
            Tokens::pnc,          Tokens::noitn,          Tokens::notimestamp, Tokens::nodiarize};
}

std::optional<Language> cohereLanguageFromRawValue(std::string_view text) {
    // The comparison is exact and case-sensitive, so "EN" gives no language.
    for (const auto& entry : languages) {
        if (entry.rawValue == text) return entry.language;
    }
    return std::nullopt;
}

} // namespace norvox
