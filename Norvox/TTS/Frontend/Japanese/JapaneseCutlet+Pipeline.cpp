/*
 * Turns Japanese text into a phoneme string in stages: normalize rewrites the text, the tokenizer
 * splits it, and each word is reduced to a surface, a hiragana reading and a character type.
 * Neighbouring words of one type whose joined surface is in the dictionary are merged and
 * romanised as one token. Tokens carry a space flag instead of a blank, so a bracket or
 * punctuation mark can still change the spacing of the token before it. The string passes come
 * last, in a fixed order, because each relies on the blanks and quotes the one before has left.
 */
#include "Norvox/TTS/Frontend/Common/ReplacingAll.hpp"
#include "Norvox/TTS/Frontend/Common/SoleScalar.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseCutlet.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseNumberReader.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace norvox::JapaneseCutlet {
namespace {

namespace unicode = platform::unicode;

struct Token {
    std::string surface; // phoneme text
    bool space = false;  // a space follows it
};

// The small katakana of the phonetic extensions block as full-size katakana.
const std::unordered_map<char32_t, char32_t>& katakanaPhoneticExtensions() {
    // katakanaToHiragana shifts only U+30A1 to U+30F6, so these letters, which start at U+31F0,
    // would otherwise reach the kana table unchanged and find no entry.
    static const std::unordered_map<char32_t, char32_t> table{
        {U'ㇰ', U'ク'}, {U'ㇱ', U'シ'}, {U'ㇲ', U'ス'}, {U'ㇳ', U'ト'}, {U'ㇴ', U'ヌ'}, {U'ㇵ', U'ハ'},
        {U'ㇶ', U'ヒ'}, {U'ㇷ', U'フ'}, {U'ㇸ', U'ヘ'}, {U'ㇹ', U'ホ'}, {U'ㇺ', U'ム'}, {U'ㇻ', U'ラ'},
        {U'ㇼ', U'リ'}, {U'ㇽ', U'ル'}, {U'ㇾ', U'レ'}, {U'ㇿ', U'ロ'}};
    return table;
}

bool isDecimalDigit(std::string_view character) {
    const auto scalar = soleScalar(character);
    return scalar != U'\0' && unicode::isDecimalDigit(scalar);
}

bool isAsciiDigit(std::string_view character) {
    return character.size() == 1 && character[0] >= '0' && character[0] <= '9';
}

template <std::size_t N> bool isOneOf(std::string_view text, const std::array<std::string_view, N>& set) {
    return std::ranges::find(set, text) != set.end();
}

constexpr std::array<std::string_view, 3> openingSurfaces{"「", "『", "«"};
constexpr std::array<std::string_view, 2> openingPhonemes{"(", "["};
constexpr std::array<std::string_view, 3> closingSurfaces{"」", "』", "»"};
constexpr std::array<std::string_view, 7> closingPhonemes{"]", ")", ".", ",", "?", "!", ":"};

Word cutletWord(const JapaneseTokenizer::Word& word) {
    const auto& reading = !word.pron.empty() ? word.pron : !word.kana.empty() ? word.kana : word.surface;
    // Known words and unknown words of type 7 become type 6, which romajiWord reads kana by kana;
    // another unknown word keeps its type, so an unknown 3 stays 3 while a known 3 becomes 6.
    return {.surface = word.surface,
            .hira = katakanaToHiragana(reading),
            .charType = word.isUnknown && word.charType != 7 ? word.charType : 6};
}

// The end of the group starting at `first`: the longest span of same-type words whose joined
// surface is listed, else the word alone. No span longer than the longest listed word is listed,
// so the joined surface grows word by word up to that length and the search stays bounded.
std::size_t groupEnd(const std::vector<Word>& words, std::size_t first,
                     const std::unordered_set<std::string>& dictionaryWords, std::size_t longestWordBytes) {
    auto end = first + 1;
    std::string joined = words[first].surface;
    for (auto next = first + 1; next < words.size() && words[next].charType == words[first].charType; ++next) {
        joined += words[next].surface;
        if (joined.size() > longestWordBytes) break;
        // A miss does not end the search, because a longer span may still be listed: with only ABC
        // in the dictionary, A+B misses and A+B+C then sets the end to first + 3.
        if (dictionaryWords.contains(joined)) end = next + 1;
    }
    return end;
}

std::vector<Token> romajiTokens(const std::vector<Word>& words, const std::unordered_set<std::string>& dictionaryWords,
                                std::size_t longestWordBytes) {
    std::vector<Token> tokens;
    for (std::size_t first = 0; first < words.size();) {
        const auto end = groupEnd(words, first, dictionaryWords, longestWordBytes);
        // Readings are joined before romanising because singleMapping sees neighbours only within
        // one word. さん and ぽ merged give "m" for ん; romanised apart, ん would have no next kana and
        // give "ɴ".
        Word merged{.surface = {}, .hira = {}, .charType = words[first].charType};
        for (auto i = first; i < end; ++i) {
            merged.surface += words[i].surface;
            merged.hira += words[i].hira;
        }
        first = end;
        Token token{.surface = romajiWord(merged), .space = true};
        // An opening mark takes a blank before it and none after; a closing mark removes the blank
        // before it and keeps its own. Both the surface and the phonemes are tested, as 「 may
        // already have become “ by now.
        if (isOneOf(merged.surface, openingSurfaces) || isOneOf(token.surface, openingPhonemes)) {
            if (!tokens.empty()) tokens.back().space = true;
            token.space = false;
        } else if (isOneOf(merged.surface, closingSurfaces) || isOneOf(token.surface, closingPhonemes)) {
            if (!tokens.empty()) tokens.back().space = false;
        } else if (token.surface == " ") {
            token.space = false;
        }
        tokens.push_back(std::move(token));
    }
    // The kana table has no entry for っ, so a type 3 word passes it through as written; a type 6
    // word has already turned it into "ʔ" or nothing.
    for (auto& token : tokens)
        token.surface = replacingAll(token.surface, "っ", "");
    return tokens;
}

// Collapses runs of blanks and drops those at both ends, so " a  b " becomes "a b" and tokens with
// empty phonemes leave no gap.
std::string singleSpaced(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto space = std::min(text.find(' ', at), text.size());
        if (space > at) {
            if (!out.empty()) out += ' ';
            out.append(text.substr(at, space - at));
        }
        at = space + 1;
    }
    return out;
}

std::string removingSpacesAroundGlottalStop(std::string_view text) {
    static constexpr std::array<std::string_view, 11> beforeStop{"!", "\"", ",", ".", ":", ";",
                                                                 "?", "»",  "—", "…", "”"};
    static constexpr std::array<std::string_view, 3> afterStop{"\"", "«", "“"};
    const auto characters = unicode::graphemeClusters(text);
    std::string out;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (characters[i] != " ") {
            out += characters[i];
            continue;
        }
        const bool hasPrevious = i > 0, hasNext = i + 1 < characters.size();
        // The blank before "ʔ" goes unless punctuation precedes it, and the one after goes unless
        // an opening quote follows: "a ʔ b" becomes "aʔb", while ", ʔa" keeps its blank.
        const bool beforeGlottal =
            hasNext && characters[i + 1] == "ʔ" && hasPrevious && !isOneOf(characters[i - 1], beforeStop);
        const bool afterGlottal =
            hasPrevious && characters[i - 1] == "ʔ" && (!hasNext || !isOneOf(characters[i + 1], afterStop));
        if (!beforeGlottal && !afterGlottal) out += ' ';
    }
    return out;
}

} // namespace

std::string normalize(std::string_view text) {
    const auto characters = unicode::graphemeClusters(text);
    std::string mapped;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const auto& character = characters[i];
        const bool waveDash = character == "〜" || character == "～";
        // This must happen before NFKC, which turns the full-width ～ into an ASCII tilde. "3〜5"
        // becomes "3から5" here, and a dash with no digit after it stays a dash.
        if (waveDash && i + 1 < characters.size() && isDecimalDigit(characters[i + 1])) {
            mapped += "から";
        } else if (const auto full = katakanaPhoneticExtensions().find(soleScalar(character));
                   full != katakanaPhoneticExtensions().end()) {
            mapped += unicode::fromCodePoints({full->second});
        } else {
            mapped += character;
        }
    }
    std::string out, digits;
    // Hands a whole run of digits to the number reader, so 12 is read as one number, with a blank
    // in front to part it from the preceding text.
    const auto flush = [&] {
        if (digits.empty()) return;
        out += ' ' + JapaneseNumberReader::hiragana(digits);
        digits.clear();
    };
    for (const auto& character : unicode::graphemeClusters(unicode::nfkc(mapped))) {
        if (isAsciiDigit(character)) {
            digits += character;
            continue;
        }
        flush();
        out += character;
    }
    // Text that ends in a digit has no later character to trigger the flush.
    flush();
    return out;
}

// Counts bytes, not characters, because groupEnd compares the result with the byte size of the
// joined surface.
std::size_t longestWordBytes(const std::unordered_set<std::string>& words) {
    std::size_t longest = 0;
    for (const auto& word : words)
        longest = std::max(longest, word.size());
    return longest;
}

// longestWordBytes must be no smaller than the longest entry of `words`; a lower value ends the
// group search early, and longer entries are silently not found.
std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer,
                      const std::unordered_set<std::string>& words, std::size_t longestWordBytes) {
    if (text.empty()) return {};
    std::vector<Word> converted;
    for (const auto& word : tokenizer.tokenize(normalize(text)))
        converted.push_back(cutletWord(word));
    std::string joined;
    for (const auto& token : romajiTokens(converted, words, longestWordBytes)) {
        joined += token.surface;
        if (token.space) joined += ' ';
    }
    // Parentheses become guillemets before the glottal stop pass, whose lists of neighbours name «
    // and » but not ( and ).
    auto laidOut = replacingAll(replacingAll(singleSpaced(joined), "(", "«"), ")", "»");
    return removingSpacesAroundGlottalStop(laidOut);
}

} // namespace norvox::JapaneseCutlet
