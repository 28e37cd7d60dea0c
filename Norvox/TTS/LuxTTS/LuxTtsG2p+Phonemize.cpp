// Whole texts: normalisation, raw tokens, words, compounds and punctuation, clauses, assembly.
#include "Norvox/TTS/LuxTTS/LuxTtsCharacters.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsEnglishNormalizer.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "platform/core/Unicode.hpp"

#include <array>

namespace norvox {
namespace {

// What a touching "." and "!" inside a clause are read as.
constexpr std::string_view dotWord = "dˈɑːt";
// Read aloud only when "!" has text on both sides with no space between; otherwise the mark ends
// the clause and is written as itself.
constexpr std::string_view exclamationWord = "ˈɛkskləmˌeɪʃən";
constexpr std::string_view ellipsis = "\u2026";

// The dashes are absent because phonemizeNormalized turns them into ";" before it looks here.
constexpr std::array<std::string_view, 7> clausePunctuation{",", ".", "!", "?", ";", ":", ellipsis};
// Marks that stand between a word and the one before it: the next word reads as after a break.
constexpr std::array<std::string_view, 8> breakMarks{"\"", "'", "(", ")", "[", "]", "«", "»"};

template <std::size_t N> bool isOneOf(const std::array<std::string_view, N>& set, std::string_view text) {
    for (const auto member : set) {
        if (member == text) return true;
    }
    return false;
}

// rawTokens gathers runs of these letters only, so an accented letter becomes a token of its own:
// "café" gives "caf" and "é".
bool isAsciiLetter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// A letter in the wide sense of compounds and words: general category L or M.
bool startsWithLetter(std::string_view text) {
    const auto c = LuxTtsCharacters::firstScalar(text);
    return platform::unicode::isLetter(c) || platform::unicode::isMark(c);
}

// One step of the text: `item` is set for a word or compound, and `punct` is filled only when it
// is not. The places are scalar offsets, so two units touch when one's `end` equals the other's
// `start`.
struct TextUnit {
    std::optional<LuxTtsG2p::Item> item; // a word or a compound
    std::string punct;                   // otherwise, the punctuation token
    std::size_t start = 0;
    std::size_t end = 0;
};

// Joins raw tokens into words and compounds and passes everything else on as punctuation, in text
// order.
std::vector<TextUnit> units(const std::vector<LuxTtsG2p::RawToken>& tokens) {
    std::vector<TextUnit> out;
    // Reads tokens[i - 1], so it must be called with i of at least 1. The part after the hyphen
    // has to begin with a letter: "covid-19" stays three units, and its "-" is later skipped as an
    // unlisted mark.
    const auto joinsHyphen = [&](std::size_t i) { // tokens i - 1, i ("-") and i + 1 touch
        return i + 1 < tokens.size() && tokens[i].text == "-" && tokens[i].start == tokens[i - 1].end &&
               tokens[i + 1].start == tokens[i].end && startsWithLetter(tokens[i + 1].text);
    };
    for (std::size_t i = 0; i < tokens.size();) {
        const auto& token = tokens[i];
        if (startsWithLetter(token.text) && i + 2 < tokens.size() && joinsHyphen(i + 1)) {
            std::vector<std::string> parts{token.text};
            auto next = i + 1;
            while (next < tokens.size() && joinsHyphen(next)) {
                parts.push_back(tokens[next + 1].text);
                // Steps over the hyphen and the part after it. For "mother-in-law" `next` goes 1,
                // 3, 5, and the compound ends where token 4 ends.
                next += 2;
            }
            out.push_back({LuxTtsG2p::Item::hyph(std::move(parts)), {}, token.start, tokens[next - 1].end});
            i = next;
            continue;
        }
        if (startsWithLetter(token.text) ||
            platform::unicode::isDecimalDigit(LuxTtsCharacters::firstScalar(token.text))) {
            out.push_back({LuxTtsG2p::Item::word(token.text), {}, token.start, token.end});
        } else {
            out.push_back({std::nullopt, token.text, token.start, token.end});
        }
        ++i;
    }
    return out;
}

// The items of the clause being gathered, with their break flags.
struct Clause {
    // The two vectors run in parallel, so add() is the way in: phonemizeClause expects one flag
    // per item.
    std::vector<LuxTtsG2p::Item> items;
    std::vector<bool> breaks;

    void add(LuxTtsG2p::Item item, bool breakBefore) {
        items.push_back(std::move(item));
        breaks.push_back(breakBefore);
    }
};

// Erases one space of a pair until no pair is left, so a run of any length shrinks to one, then
// trims spaces and tabs at both ends. Blank text comes back empty.
std::string assembled(std::string text) {
    for (std::size_t at; (at = text.find("  ")) != std::string::npos;)
        text.erase(at, 1);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

} // namespace

std::string LuxTtsG2p::phonemize(std::string_view text) const {
    return phonemizeNormalized(LuxTtsEnglishNormalizer::normalize(text));
}

// Splits into runs of letters, runs of digits and single other characters. White space yields no
// token but still uses up a place, which is how a gap shows: "Hi, 42" gives "Hi" [0, 2), "," [2,
// 3) and "42" [4, 6).
std::vector<LuxTtsG2p::RawToken> LuxTtsG2p::rawTokens(std::string_view text) {
    std::vector<RawToken> tokens;
    const auto scalars = platform::unicode::codePointRanges(text);
    std::size_t i = 0;
    while (i < scalars.size()) {
        const auto c = LuxTtsCharacters::firstScalar(scalars[i].of(text));
        const auto start = i++;
        if (platform::unicode::isWhiteSpace(c)) continue;
        if (isAsciiLetter(c)) {
            // An apostrophe is taken only after a first letter: "don't" is one token, while a
            // leading "'" stands alone and can act as a break mark.
            while (i < scalars.size() &&
                   (isAsciiLetter(LuxTtsCharacters::firstScalar(scalars[i].of(text))) || scalars[i].of(text) == "'"))
                ++i;
        } else if (platform::unicode::isDecimalDigit(c)) {
            while (i < scalars.size() &&
                   platform::unicode::isDecimalDigit(LuxTtsCharacters::firstScalar(scalars[i].of(text))))
                ++i;
        }
        // Places count scalars but substr needs bytes, hence the code point ranges.
        const auto begin = scalars[start].begin;
        tokens.push_back({std::string(text.substr(begin, scalars[i - 1].end - begin)), start, i});
    }
    return tokens;
}

// Gathers items into a clause until a mark closes it, then writes that clause's phonemes and the
// mark.
std::string LuxTtsG2p::phonemizeNormalized(std::string_view text) const {
    const auto all = units(rawTokens(text));
    Clause clause;
    bool pendingBreak = false;
    std::string output;
    const auto flush = [&] {
        if (clause.items.empty()) return;
        std::string joinedClause;
        for (const auto& piece : phonemizeClause(clause.items, true, clause.breaks)) {
            if (piece.empty()) continue;
            joinedClause += (joinedClause.empty() ? "" : " ") + piece;
        }
        output += joinedClause;
        // Clears items and flags together, keeping them the same length for the next clause.
        clause = {};
    };
    for (std::size_t index = 0; index < all.size(); ++index) {
        const auto& unit = all[index];
        if (unit.item) {
            clause.add(*unit.item, pendingBreak);
            pendingBreak = false;
            continue;
        }
        const std::string mark = unit.punct == "\u2014" || unit.punct == "\u2013" ? std::string(";") : unit.punct;
        // Other marks are dropped. A break mark counts only once the clause has an item, so an
        // opening quotation mark at its start sets no break.
        if (!isOneOf(clausePunctuation, mark)) {
            if (isOneOf(breakMarks, mark) && !clause.items.empty()) pendingBreak = true;
            continue;
        }
        // No space on either side: the "." in "example.com" is spoken as a word, while the one in
        // "Stop. Go" ends the clause.
        const bool touching =
            index > 0 && unit.start == all[index - 1].end && index + 1 < all.size() && unit.end == all[index + 1].start;
        if (touching && mark == ".") {
            clause.add(Item::literal(std::string(dotWord)), false);
        } else if (touching && mark == "!") {
            clause.add(Item::literal(std::string(exclamationWord)), false);
        } else if (touching && mark == ",") {
            // A separator inside a number or a word: dropped, the clause goes on.
        } else if (touching && mark == "?") {
            // Ends the clause but writes neither the mark nor a space.
            flush();
        } else {
            flush();
            // An ellipsis closes the clause without appearing in the output.
            if (mark != ellipsis) output += mark;
            if (mark == "," || mark == ";" || mark == ":") output += " ";
            // The clause end already separates the words, so a waiting break must not carry over
            // to the next clause.
            pendingBreak = false;
        }
    }
    // Text that does not end in punctuation still has an open clause here.
    flush();
    return assembled(std::move(output));
}

} // namespace norvox
