#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace norvox {

// The languages of the multilingual grapheme-to-phoneme model, by the model's language code.
enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

inline constexpr std::array allMultilingualG2PLanguages{
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
    MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
    MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
    MultilingualG2PLanguage::mandarinChinese};

// The model's language code, which is also the raw value: "eng-us", "eng-uk", "spa", "fra",
// "hin", "ita", "jpn", "por-bz", "cmn".
std::string_view rawValue(MultilingualG2PLanguage language);
inline std::string_view charsiuCode(MultilingualG2PLanguage language) { return rawValue(language); }
// What the model reads before a word: "<" + code + ">: ".
std::string prefix(MultilingualG2PLanguage language);

// The language whose code is exactly `text`.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view text);
// The language of a Kokoro voice by its first two characters (af and am American English, ...
// zf and zm Mandarin); none for a shorter identifier or another prefix.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice);

} // namespace norvox
