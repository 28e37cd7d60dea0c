/*
 * Turns Spanish text into one phoneme string that keeps its punctuation. phonemize normalizes the
 * text, tokenize cuts it into words and marks, classify gives each token a kind and a stress, and
 * the main loop then finds a word's phonemes by spelling, lexicon or rule. The last phone of the
 * word before is carried along, so that sounds are also adjusted across word limits; a pause mark
 * clears it. join finally sets the spaces.
 */
#include "Norvox/TTS/Frontend/Spanish/SpanishG2P.hpp"

#include "Norvox/TTS/Frontend/Common/ReplacingAll.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

namespace norvox::SpanishG2P {
namespace {

namespace unicode = platform::unicode;

// Words found here get no stress and those in secondaryWords a secondary one, unless a pause
// follows. Keys must be lower case, since classify looks up the lowered word.
const std::unordered_set<std::string>& unstressedWords() {
    static const std::unordered_set<std::string> words{"de", "la",  "el",  "en",   "que", "y",     "los", "a",   "las",
                                                       "se", "del", "con", "su",   "por", "o",     "al",  "sus", "si",
                                                       "lo", "le",  "sin", "tras", "e",   "quien", "u",   "nos", "mis",
                                                       "me", "te",  "mi",  "tu",   "tus", "les",   "os"};
    return words;
}

const std::unordered_set<std::string>& secondaryWords() {
    static const std::unordered_set<std::string> words{
        "para",   "como",     "entre",   "pero",    "cuando",   "sobre", "desde",
        "hacia",  "hasta",    "quienes", "bajo",    "aunque",   "donde", "mientras",
        "porque", "nuestros", "nuestra", "nuestro", "nuestras", "ante",  "cuanto"};
    return words;
}

// The names are Spanish spellings that spell sends through phonemizeWord, not phonemes.
const std::unordered_map<std::string, std::string>& letterNames() {
    static const std::unordered_map<std::string, std::string> names{
        {"a", "a"},    {"b", "be"},  {"c", "ce"},       {"d", "de"},    {"e", "e"},       {"f", "efe"}, {"g", "ge"},
        {"h", "ache"}, {"i", "i"},   {"j", "jota"},     {"k", "ka"},    {"l", "ele"},     {"m", "eme"}, {"n", "ene"},
        {"ñ", "eñe"},  {"o", "o"},   {"p", "pe"},       {"q", "cu"},    {"r", "ere"},     {"s", "ese"}, {"t", "te"},
        {"u", "u"},    {"v", "uve"}, {"w", "uvedoble"}, {"x", "equis"}, {"y", "igriega"}, {"z", "zeta"}};
    return names;
}

template <std::size_t N> bool isOneOf(std::string_view text, const std::array<std::string_view, N>& set) {
    return std::ranges::find(set, text) != set.end();
}

constexpr std::array<std::string_view, 15> pauseMarks{",", ".", "!", "?", ";",  ":", "—", "…",
                                                      "(", ")", "«", "»", "\"", "“", "”"};
constexpr std::array<std::string_view, 10> attachLeft{",", ".", "!", "?", ";", ":", "…", ")", "»", "”"};
constexpr std::array<std::string_view, 5> attachRight{"¿", "¡", "(", "«", "“"};

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::string word;
    const auto endWord = [&] {
        if (!word.empty()) tokens.push_back({std::move(word), true});
        // The moved-from string has no specified content, so it is cleared before the next word.
        word.clear();
    };
    for (const auto& character : unicode::graphemeClusters(text)) {
        const auto first = unicode::codePoints(character).front();
        if (unicode::isAlphabetic(first)) {
            word += character;
            continue;
        }
        endWord();
        // Digits, white space and underscores end a word and leave no token.
        if (unicode::isWhiteSpace(first) || unicode::hasNumericType(first) || character == "_") continue;
        tokens.push_back({character, false});
    }
    endWord();
    return tokens;
}

bool isAcronym(const std::string& word) {
    const auto lower = unicode::lowercased(word);
    if (word != unicode::uppercased(word) || word == lower) return false;
    const auto letters = unicode::graphemeClusters(lower);
    if (!std::ranges::all_of(letters, [](const std::string& c) { return letterNames().contains(c); })) return false;
    // One letter is spelled unless it is a vowel or y, and two to five letters only if none of
    // them is a vowel or y: "DVD" is spelled, "SOL" is read as a word.
    if (letters.size() == 1) return !isVowelLetter(letters[0]) && letters[0] != "y";
    if (letters.size() <= 5)
        return std::ranges::none_of(letters, [](const std::string& c) { return isVowelLetter(c) || c == "y"; });
    return false;
}

std::string spell(const std::string& word) {
    std::vector<std::string> names;
    for (const auto& character : unicode::graphemeClusters(unicode::lowercased(word))) {
        if (const auto name = letterNames().find(character); name != letterNames().end())
            names.push_back(phonemizeWord(name->second, Stress::primary));
    }
    std::string text;
    // Only the last name keeps its primary mark; the others are lowered to secondary: "dvd" gives
    // dˌeˌubedˈe.
    for (std::size_t i = 0; i < names.size(); ++i)
        text += i + 1 < names.size() ? replacingAll(names[i], "\u02C8", "\u02CC") : names[i];
    return text;
}

std::string stripStress(std::string_view text) {
    return replacingAll(replacingAll(std::string(text), "\u02C8", ""), "\u02CC", "");
}

struct Part {
    bool isWord = false;
    std::string text;
};

std::string join(const std::vector<Part>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!part.isWord && isOneOf(part.text, attachLeft)) {
            // A word leaves a space behind it, which a mark of attachLeft first takes back. A mark
            // of attachRight adds none, so "¿" sits against the word that follows.
            while (!out.empty() && out.back() == ' ')
                out.pop_back();
            out += part.text + ' ';
        } else if (!part.isWord && isOneOf(part.text, attachRight)) {
            out += part.text;
        } else {
            out += part.text + ' ';
        }
    }
    return std::string(unicode::trimming(out, unicode::isSpaceOrTab));
}

std::vector<Item> classify(const std::vector<Token>& tokens) {
    std::vector<Item> items;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& token = tokens[i];
        if (!token.isWord) {
            items.push_back({ItemKind::punctuation, token.text, Stress::primary});
            continue;
        }
        const auto lower = unicode::lowercased(token.text);
        auto stress = unstressedWords().contains(lower)  ? Stress::none
                      : secondaryWords().contains(lower) ? Stress::secondary
                                                         : Stress::primary;
        // The end of the text counts as a full stop. A pause overrides the word lists: "para" at
        // the end of the text has primary stress, but in "para ti" a secondary one.
        const std::string_view nextText = i + 1 < tokens.size() ? std::string_view(tokens[i + 1].text) : ".";
        if (isOneOf(nextText, pauseMarks)) stress = Stress::primary;
        // The acronym test needs the original case, so it reads the token and not the lowered
        // word.
        items.push_back({isAcronym(token.text) ? ItemKind::acronym : ItemKind::word, lower, stress});
    }
    return items;
}

// The last character of the previous word part, adjusted to the first phone of the next word.
void adjustJunction(std::string& previous, char32_t first) {
    auto scalars = unicode::codePoints(previous);
    if (scalars.empty()) return; // a silent word such as "h" left nothing to adjust
    auto& last = scalars.back();
    // Before "beso", ˈun becomes ˈum. The first phone has already been through applyAllophones,
    // which keeps b and ɡ as stops after n, so these comparisons can meet them.
    if (last == U'n' && (first == U'p' || first == U'b'))
        last = U'm';
    else if (last == U'n' && (first == U'ɡ' || first == U'x'))
        last = U'ŋ';
    else if (last == U'd' && std::u32string_view(U"aeiou").find(first) != std::u32string_view::npos)
        last = U'ð';
    else
        return;
    previous = unicode::fromCodePoints(scalars);
}

// The lexicon's phonemes of a lower-cased word: caseSensitive first, then lower.
std::optional<std::string> lexiconPhonemes(const KokoroAneLexicon& lexicon, const std::string& word) {
    if (const auto found = lexicon.caseSensitive.find(word); found != lexicon.caseSensitive.end()) return found->second;
    if (const auto found = lexicon.lower.find(word); found != lexicon.lower.end()) return found->second;
    return std::nullopt;
}

} // namespace

std::string phonemize(std::string_view text, const KokoroAneLexicon& lexicon) {
    // Composing first lets the letters match the tables. An apostrophe becomes a space and so
    // separates words.
    auto prepared = replacingAll(replacingAll(replacingAll(unicode::nfc(text), "«", "“"), "»", "”"), "'", " ");
    std::vector<Part> parts;
    std::optional<char32_t> previous;
    for (const auto& item : classify(tokenize(prepared))) {
        if (item.kind == ItemKind::punctuation) {
            parts.push_back({false, item.text});
            // Marks outside pauseMarks, such as "¿", keep the context.
            if (isOneOf(item.text, pauseMarks)) previous.reset();
            continue;
        }
        std::string phonemes;
        bool fromLexicon = false;
        if (item.kind == ItemKind::acronym) {
            phonemes = spell(item.text);
        } else {
            // The lexicon serves words with primary stress only. Its phonemes are taken as
            // finished, so applyAllophones may change just their first phone.
            if (item.stress == Stress::primary) {
                if (const auto hit = lexiconPhonemes(lexicon, item.text)) {
                    phonemes = *hit;
                    fromLexicon = true;
                }
            }
            // Written directly, "y" has no stress mark even before a pause, where phonemizeWord
            // would add one.
            if (!fromLexicon) phonemes = item.text == "y" ? "i" : phonemizeWord(item.text, item.stress);
        }
        // The order matters: this word is adjusted to the phone before it, then the word before to
        // this one's first phone, while parts.back() is still that earlier word. A word without
        // phones leaves previous as it was.
        auto result = applyAllophones(phonemes, previous, fromLexicon);
        const auto plain = unicode::codePoints(stripStress(result));
        if (previous && !parts.empty() && parts.back().isWord && !plain.empty())
            adjustJunction(parts.back().text, plain.front());
        parts.push_back({true, std::move(result)});
        if (!plain.empty()) previous = plain.back();
    }
    return join(parts);
}

} // namespace norvox::SpanishG2P
