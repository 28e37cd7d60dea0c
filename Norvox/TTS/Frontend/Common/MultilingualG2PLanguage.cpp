/*
 * Maps the languages of the multilingual model to their codes and to Kokoro voice prefixes through
 * one constant table. Going from language to code is a direct index; going from a code or a voice
 * to a language is a scan that may find nothing.
 */
#include "Norvox/TTS/Frontend/Common/MultilingualG2PLanguage.hpp"

#include "platform/core/Unicode.hpp"

namespace norvox {
namespace {

struct LanguageFacts {
    MultilingualG2PLanguage language;
    std::string_view code;
    std::array<std::string_view, 2> voicePrefixes; // female and male Kokoro voices
};

// Row order must match the enum's declaration, since rawValue indexes by the enumerator's value:
// japanese is 6 and reads the seventh row, "jpn".
constexpr std::array<LanguageFacts, 9> languageTable{{
    {MultilingualG2PLanguage::americanEnglish, "eng-us", {"af", "am"}},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", {"bf", "bm"}},
    {MultilingualG2PLanguage::spanish, "spa", {"ef", "em"}},
    {MultilingualG2PLanguage::french, "fra", {"ff", "fm"}},
    {MultilingualG2PLanguage::hindi, "hin", {"hf", "hm"}},
    {MultilingualG2PLanguage::italian, "ita", {"if", "im"}},
    {MultilingualG2PLanguage::japanese, "jpn", {"jf", "jm"}},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", {"pf", "pm"}},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", {"zf", "zm"}},
}};

} // namespace

std::string_view rawValue(MultilingualG2PLanguage language) {
    return languageTable[static_cast<std::size_t>(language)].code;
}

// The trailing space belongs to the prefix, as in "<por-bz>: ".
std::string prefix(MultilingualG2PLanguage language) { return "<" + std::string(rawValue(language)) + ">: "; }

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view text) {
    for (const auto& row : languageTable) {
        if (row.code == text) return row.language;
    }
    return std::nullopt;
}

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice) {
    // "jf_alpha" is cut to "jf", which matches the Japanese row. The comparison is case-sensitive,
    // so "JF_alpha" finds no language.
    const auto voicePrefix = platform::unicode::graphemePrefix(voice, 2);
    if (platform::unicode::graphemeCount(voicePrefix) < 2) return std::nullopt;
    for (const auto& row : languageTable) {
        if (row.voicePrefixes[0] == voicePrefix || row.voicePrefixes[1] == voicePrefix) return row.language;
    }
    return std::nullopt;
}

} // namespace norvox
