/*
 * Spells a pinyin syllable in the model's phoneme symbols by table lookup. encode() first respells
 * syllables written with y or w, then cuts off the initial, brings the rest into the spelling
 * finalMap() uses, and joins the symbols found. The order of these rewrites matters, since each
 * works on the result of the one before. The public tables also serve as the list of characters
 * the custom lexicon accepts in "@" tokens.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinBopomofoMap.hpp"

#include <array>

namespace norvox::MandarinBopomofoMap {
namespace {

// The initials in prefix-matching order, two-letter initials first.
constexpr std::array<std::string_view, 21> initialsByPrefix{"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                            "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};

// Whole syllables only, each respelled as a bare final: none of the results begins with an
// initial, so encode() finds none and looks the entire text up as a final.
const std::unordered_map<std::string, std::string>& zeroInitialRespellings() {
    static const std::unordered_map<std::string, std::string> table{
        {"yi", "i"},     {"ya", "ia"},     {"ye", "ie"},    {"yao", "iao"},   {"you", "iou"},  {"yan", "ian"},
        {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"yu", "v"},     {"yue", "ve"},
        {"yuan", "van"}, {"yun", "vn"},    {"wu", "u"},     {"wa", "ua"},     {"wo", "uo"},    {"wai", "uai"},
        {"wei", "uei"},  {"wan", "uan"},   {"wen", "uen"},  {"wang", "uang"}, {"weng", "ueng"}};
    return table;
}

std::string normalizePinyinForLookup(std::string_view syllable) {
    const auto found = zeroInitialRespellings().find(std::string(syllable));
    return found == zeroInitialRespellings().end() ? std::string(syllable) : found->second;
}

// The letter i stands for different sounds after these initials, so it gets its own keys: "zi"
// becomes z + "ii" and "shi" becomes sh + "iii", while "ji" keeps "i".
std::string sibilantIFix(std::string_view initial, std::string final) {
    if (final != "i") return final;
    if (initial == "z" || initial == "c" || initial == "s") return "ii";
    if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") return "iii";
    return final;
}

} // namespace

const std::unordered_map<std::string, std::string>& initialMap() {
    static const std::unordered_map<std::string, std::string> map{
        {"b", "ㄅ"},  {"p", "ㄆ"},  {"m", "ㄇ"},  {"f", "ㄈ"}, {"d", "ㄉ"}, {"t", "ㄊ"}, {"n", "ㄋ"},
        {"l", "ㄌ"},  {"g", "ㄍ"},  {"k", "ㄎ"},  {"h", "ㄏ"}, {"j", "ㄐ"}, {"q", "ㄑ"}, {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"}};
    return map;
}

// The keys "ii" and "iii" come from sibilantIFix(). The contracted "ui", "un" and "iu" have no
// entry, so encode() must expand them first. It also reads "er" for r-colouring, so that key must
// stay.
const std::unordered_map<std::string, std::string>& finalMap() {
    static const std::unordered_map<std::string, std::string> map{
        {"a", "ㄚ"},    {"o", "ㄛ"},   {"e", "ㄜ"},   {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},  {"ao", "ㄠ"},
        {"ou", "ㄡ"},   {"an", "ㄢ"},  {"en", "ㄣ"},  {"ang", "ㄤ"},  {"eng", "ㄥ"},  {"er", "ㄦ"},  {"i", "ㄧ"},
        {"u", "ㄨ"},    {"v", "ㄩ"},   {"ii", "ㄭ"},  {"iii", "十"},  {"ve", "月"},   {"ia", "压"},  {"ian", "言"},
        {"iang", "阳"}, {"iao", "要"}, {"in", "阴"},  {"ing", "应"},  {"iong", "用"}, {"iou", "又"}, {"ong", "中"},
        {"ua", "穵"},   {"uai", "外"}, {"uan", "万"}, {"uang", "王"}, {"uei", "为"},  {"uen", "文"}, {"ueng", "瓮"},
        {"uo", "我"},   {"van", "元"}, {"vn", "云"}};
    return map;
}

const std::unordered_set<std::string>& allowedPunctuation() {
    static const std::unordered_set<std::string> set{";", ":",  ",", ".", "!", "?", "/", "—",
                                                     "…", "\"", "(", ")", "“", "”", " "};
    return set;
}

std::optional<std::string> encode(std::string_view syllable, std::int32_t tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    const auto lookup = normalizePinyinForLookup(syllable);
    std::string_view initial;
    // The first match wins, so "zhuang" is cut after "zh" and not after "z".
    for (const auto candidate : initialsByPrefix) {
        if (lookup.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    }
    auto final = sibilantIFix(initial, lookup.substr(initial.size()));
    // Pinyin writes ü as u after j, q and x. This must precede the expansion below: "jun" becomes
    // "vn" here, whereas "lun" keeps "un" and becomes "uen".
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('u')) final[0] = 'v';
    std::string text;
    // The short spellings occur only after an initial: "gui" is g + "uei" and "liu" is l + "iou".
    // A bare "ui" stays as it is and fails the lookup.
    if (!initial.empty()) {
        if (final == "ui")
            final = "uei";
        else if (final == "un")
            final = "uen";
        else if (final == "iu")
            final = "iou";
        // at() cannot throw here, as each entry of initialsByPrefix is also a key of initialMap().
        text = initialMap().at(std::string(initial));
    }
    // A syllable that is only an initial, such as "m", gives just that letter.
    if (!final.empty()) {
        const auto found = finalMap().find(final);
        if (found == finalMap().end()) return std::nullopt;
        text += found->second;
    }
    // The r-colouring goes before the tone digit: "hua" with tone 4 and erhua gives "ㄏ穵ㄦ4".
    if (erhua) text += finalMap().at("er");
    if (tone >= 1 && tone <= 5) text += static_cast<char>('0' + tone);
    return text;
}

} // namespace norvox::MandarinBopomofoMap
