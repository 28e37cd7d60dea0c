/*
 * Converts the kana of one word into phoneme symbols. romajiWord chooses the route: an ASCII
 * surface passes unchanged, type 3 is looked up character by character, type 6 goes through
 * singleMapping, and other types give nothing. singleMapping is called once for each kana with its
 * two neighbours and keeps no state, so its branches must agree on which position emits a sound
 * that two kana share. Readings must already be in hiragana, as katakanaToHiragana leaves them,
 * because that is how the table is keyed. foldingHalfWidthForms is a separate pass over raw text.
 */
#include "Norvox/TTS/Frontend/Japanese/JapaneseCutlet.hpp"

#include "Norvox/TTS/Frontend/Common/SoleScalar.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

namespace norvox::JapaneseCutlet {
namespace {

namespace unicode = platform::unicode;

// A two-kana key is what makes two kana merge: singleMapping looks up the joined pair and treats
// the two separately when it is absent. The combining voicing marks map to empty text, so a
// successful lookup can still be silent. っ, ん and ー have no entry because their sound is decided
// in singleMapping.
const std::unordered_map<std::string, std::string>& kanaTable() {
    static const std::unordered_map<std::string, std::string> table{
        {"ぁ", "a"},     {"あ", "a"},     {"ぃ", "i"},     {"い", "i"},     {"ぅ", "ɯ"},     {"う", "ɯ"},
        {"ぇ", "e"},     {"え", "e"},     {"ぉ", "o"},     {"お", "o"},     {"か", "ka"},    {"が", "ɡa"},
        {"き", "kʲi"},   {"ぎ", "ɡʲi"},   {"く", "kɯ"},    {"ぐ", "ɡɯ"},    {"け", "ke"},    {"げ", "ɡe"},
        {"こ", "ko"},    {"ご", "ɡo"},    {"さ", "sa"},    {"ざ", "ʣa"},    {"し", "ɕi"},    {"じ", "ʥi"},
        {"す", "sɨ"},    {"ず", "zɨ"},    {"せ", "se"},    {"ぜ", "ʣe"},    {"そ", "so"},    {"ぞ", "ʣo"},
        {"た", "ta"},    {"だ", "da"},    {"ち", "ʨi"},    {"ぢ", "ʥi"},    {"つ", "ʦɨ"},    {"づ", "zɨ"},
        {"て", "te"},    {"で", "de"},    {"と", "to"},    {"ど", "do"},    {"な", "na"},    {"に", "ɲi"},
        {"ぬ", "nɯ"},    {"ね", "ne"},    {"の", "no"},    {"は", "ha"},    {"ば", "ba"},    {"ぱ", "pa"},
        {"ひ", "çi"},    {"び", "bʲi"},   {"ぴ", "pʲi"},   {"ふ", "ɸɯ"},    {"ぶ", "bɯ"},    {"ぷ", "pɯ"},
        {"へ", "he"},    {"べ", "be"},    {"ぺ", "pe"},    {"ほ", "ho"},    {"ぼ", "bo"},    {"ぽ", "po"},
        {"ま", "ma"},    {"み", "mʲi"},   {"む", "mɯ"},    {"め", "me"},    {"も", "mo"},    {"ゃ", "ja"},
        {"や", "ja"},    {"ゅ", "jɯ"},    {"ゆ", "jɯ"},    {"ょ", "jo"},    {"よ", "jo"},    {"ら", "ɾa"},
        {"り", "ɾʲi"},   {"る", "ɾɯ"},    {"れ", "ɾe"},    {"ろ", "ɾo"},    {"ゎ", "βa"},    {"わ", "βa"},
        {"ゐ", "i"},     {"ゑ", "e"},     {"を", "o"},     {"ゔ", "vɯ"},    {"ゕ", "ka"},    {"ゖ", "ke"},
        {"ヷ", "va"},    {"ヸ", "vʲi"},   {"ヹ", "ve"},    {"ヺ", "vo"},    {"いぇ", "je"},  {"うぃ", "βi"},
        {"うぇ", "βe"},  {"うぉ", "βo"},  {"きぇ", "kʲe"}, {"きゃ", "kʲa"}, {"きゅ", "kʲɨ"}, {"きょ", "kʲo"},
        {"ぎゃ", "ɡʲa"}, {"ぎゅ", "ɡʲɨ"}, {"ぎょ", "ɡʲo"}, {"くぁ", "kᵝa"}, {"くぃ", "kᵝi"}, {"くぇ", "kᵝe"},
        {"くぉ", "kᵝo"}, {"ぐぁ", "ɡᵝa"}, {"ぐぃ", "ɡᵝi"}, {"ぐぇ", "ɡᵝe"}, {"ぐぉ", "ɡᵝo"}, {"しぇ", "ɕe"},
        {"しゃ", "ɕa"},  {"しゅ", "ɕɨ"},  {"しょ", "ɕo"},  {"じぇ", "ʥe"},  {"じゃ", "ʥa"},  {"じゅ", "ʥɨ"},
        {"じょ", "ʥo"},  {"ちぇ", "ʨe"},  {"ちゃ", "ʨa"},  {"ちゅ", "ʨɨ"},  {"ちょ", "ʨo"},  {"ぢゃ", "ʥa"},
        {"ぢゅ", "ʥɨ"},  {"ぢょ", "ʥo"},  {"つぁ", "ʦa"},  {"つぃ", "ʦʲi"}, {"つぇ", "ʦe"},  {"つぉ", "ʦo"},
        {"てぃ", "tʲi"}, {"てゅ", "tʲɨ"}, {"でぃ", "dʲi"}, {"でゅ", "dʲɨ"}, {"とぅ", "tɯ"},  {"どぅ", "dɯ"},
        {"にぇ", "ɲe"},  {"にゃ", "ɲa"},  {"にゅ", "ɲɨ"},  {"にょ", "ɲo"},  {"ひぇ", "çe"},  {"ひゃ", "ça"},
        {"ひゅ", "çɨ"},  {"ひょ", "ço"},  {"びゃ", "bʲa"}, {"びゅ", "bʲɨ"}, {"びょ", "bʲo"}, {"ぴゃ", "pʲa"},
        {"ぴゅ", "pʲɨ"}, {"ぴょ", "pʲo"}, {"ふぁ", "ɸa"},  {"ふぃ", "ɸʲi"}, {"ふぇ", "ɸe"},  {"ふぉ", "ɸo"},
        {"ふゅ", "ɸʲɨ"}, {"ふょ", "ɸʲo"}, {"みゃ", "mʲa"}, {"みゅ", "mʲɨ"}, {"みょ", "mʲo"}, {"りゃ", "ɾʲa"},
        {"りゅ", "ɾʲɨ"}, {"りょ", "ɾʲo"}, {"ゔぁ", "va"},  {"ゔぃ", "vʲi"}, {"ゔぇ", "ve"},  {"ゔぉ", "vo"},
        {"ゔゅ", "bʲɨ"}, {"ゔょ", "bʲo"}, {"。", "."},     {"、", ","},     {"？", "?"},     {"！", "!"},
        {"「", "“"},     {"」", "”"},     {"『", "“"},     {"』", "”"},     {"：", ":"},     {"；", ";"},
        {"（", "("},     {"）", ")"},     {"《", "("},     {"》", ")"},     {"【", "["},     {"】", "]"},
        {"・", " "},     {"，", ","},     {"～", "—"},     {"〜", "—"},     {"—", "—"},      {"«", "“"},
        {"»", "”"},      {"\u309A", ""},  {"\u3099", ""}};
    return table;
}

// ゎ is left out, so it is read through its own table entry and never dropped as the small half of
// a pair.
constexpr std::u32string_view smallKana = U"ゃゅょぁぃぅぇぉ";
// The two strings run in parallel and must keep the same length and order: は at index 15 gives ば
// at index 15 of voicedKana.
constexpr std::u32string_view plainKana = U"かきくけこさしすせそたちつてとはひふへほ";
constexpr std::u32string_view voicedKana = U"がぎぐげござじずぜぞだぢづでどばびぶべぼ";

std::optional<std::string> reading(const std::string& kana) {
    const auto found = kanaTable().find(kana);
    if (found == kanaTable().end()) return std::nullopt;
    return found->second;
}

bool isSmallKana(const std::string& kana) {
    const auto scalar = soleScalar(kana);
    return scalar != U'\0' && smallKana.find(scalar) != std::u32string_view::npos;
}

std::optional<std::string> addDakuten(const std::string& kana) {
    const auto at = plainKana.find(soleScalar(kana));
    if (soleScalar(kana) == U'\0' || at == std::u32string_view::npos) return std::nullopt;
    return unicode::fromCodePoints({voicedKana[at]});
}

// The moraic nasal by the first sound of the next kana.
std::string nasalBefore(const std::optional<std::string>& next) {
    // The choice rests on the first symbol of the next kana's reading, not on the kana itself: ば
    // reads "ba" and gives "m", か gives "ŋ", に reads "ɲi" and gives "ɲ", ら gives "n". さ, an
    // unlisted kana or the end of the word gives "ɴ".
    const auto nextReading = next ? reading(*next) : std::nullopt;
    if (!nextReading || nextReading->empty()) return "ɴ";
    const auto first = unicode::codePoints(*nextReading).front();
    if (std::u32string_view(U"mpb").find(first) != std::u32string_view::npos) return "m";
    if (std::u32string_view(U"kɡ").find(first) != std::u32string_view::npos) return "ŋ";
    if (std::u32string_view(U"ɲʨʥ").find(first) != std::u32string_view::npos) return "ɲ";
    if (std::u32string_view(U"ntdɾz").find(first) != std::u32string_view::npos) return "n";
    return "ɴ";
}

// The order of the tests matters: iteration marks first, then listed pairs, then unlisted pairs,
// and only then the kana alone.
std::string singleMapping(const std::optional<std::string>& previous, const std::string& current,
                          const std::optional<std::string>& next) {
    // Repeats the reading of the kana before, so こゝ gives "koko". At the start of a word, or after
    // another mark, there is nothing to repeat.
    if (current == "ゝ" || current == "ヽ") return previous ? reading(*previous).value_or("") : "";
    if (current == "ゞ" || current == "ヾ") {
        // The previous kana is voiced before it is read, so かゞ gives "kaɡa"; a kana without a
        // voiced partner in the list gives nothing.
        const auto voiced = previous ? addDakuten(*previous) : std::nullopt;
        return voiced ? reading(*voiced).value_or("") : "";
    }
    if (current == "〃" || current == "々") return "";
    if (previous) {
        if (const auto pair = reading(*previous + current)) return *pair; // emitted at its second kana
    }
    if (next) {
        // For きゃ this returns nothing at き, and ゃ then finds the pair behind it and emits "kʲa".
        // Without it the word would also sound "kʲi".
        if (reading(current + *next)) return ""; // the next position emits the pair
        if (isSmallKana(*next)) {
            // っ has no reading to shorten, so without this line the small kana's sound would be
            // emitted in its place.
            if (current == "っ") return "";
            // For a pair the table lacks, the last symbol of the first kana's reading, its vowel,
            // gives way to the small kana's reading: けゃ takes "ke", drops "e" and adds "ja",
            // giving "kja".
            auto own = unicode::codePoints(reading(current).value_or(""));
            if (!own.empty()) own.pop_back();
            return unicode::fromCodePoints(own) + reading(*next).value_or("");
        }
    }
    // Its sound was already added at the position before, or it has no kana to join, as at the
    // start of a word.
    if (isSmallKana(current)) return "";
    if (current == "ー") return "ː";
    if (current == "っ") return "ʔ";
    if (current == "ん") return nasalBefore(next);
    // A character without an entry vanishes here, whereas the type 3 route in romajiWord keeps it
    // as written.
    return reading(current).value_or("");
}

bool isAscii(std::string_view text) {
    // The cast is needed because char may be signed, and the bytes of non-ASCII UTF-8 would then
    // be negative and pass the comparison.
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

std::string katakanaToHiragana(std::string_view text) {
    auto scalars = unicode::codePoints(text);
    for (auto& scalar : scalars) {
        // The two blocks lie 0x60 apart: カ U+30AB becomes か U+304B. ヷ to ヺ, ー, ヽ and ヾ lie past
        // the range and stay, which is why the table and singleMapping accept them in katakana.
        if (scalar >= 0x30A1 && scalar <= 0x30F6) scalar -= 0x60;
    }
    return unicode::fromCodePoints(scalars);
}

std::string foldingHalfWidthForms(std::string_view text) {
    const auto scalars = unicode::codePoints(text);
    std::string output;
    std::vector<char32_t> pending;
    const auto flush = [&] {
        output += unicode::nfkc(unicode::fromCodePoints(pending));
        pending.clear();
    };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const auto scalar = scalars[i];
        if (scalar >= 0xFF61 && scalar <= 0xFF9F) {
            // Half-width characters are collected and normalised as a run, because a voicing mark
            // is a separate character there: ｶ and ﾞ compose to ガ only when NFKC sees them
            // together.
            pending.push_back(scalar);
            continue;
        }
        flush();
        // Before a digit the full-width tilde becomes the wave dash U+301C, which NFKC leaves
        // alone, so normalize can still read it as から.
        if (scalar == 0xFF5E && i + 1 < scalars.size() && unicode::isDecimalDigit(scalars[i + 1])) {
            output += "\u301C";
        } else {
            output += unicode::fromCodePoints({scalar});
        }
    }
    flush();
    return output;
}

std::string romajiWord(const Word& word) {
    // This comes before the type tests, so an ASCII surface wins over any reading the word has; an
    // empty surface also returns here.
    if (isAscii(word.surface)) return word.surface;
    if (word.charType == 3) {
        std::string phonemes;
        for (const auto& character : unicode::graphemeClusters(word.surface))
            phonemes += reading(character).value_or(character);
        return phonemes;
    }
    if (word.charType != 6) return {};
    const auto kana = unicode::graphemeClusters(word.hira);
    std::string phonemes;
    for (std::size_t i = 0; i < kana.size(); ++i) {
        const auto previous = i > 0 ? std::optional(kana[i - 1]) : std::nullopt;
        const auto next = i + 1 < kana.size() ? std::optional(kana[i + 1]) : std::nullopt;
        phonemes += singleMapping(previous, kana[i], next);
    }
    return phonemes;
}

} // namespace norvox::JapaneseCutlet
