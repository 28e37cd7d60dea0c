/*
 * Turns spoken e-mail and web addresses into written ones. parse tries an e-mail address first,
 * then a spoken web prefix, then any text with a "dot" in it. Searching is done on the lower-cased
 * text, and the positions found are mapped back so that the pieces are cut from the typed text.
 * The mailbox has its own word rules, while host names and paths in all three cases go through
 * parse_domain_part_with_case.
 */
#include "Lextide/src/itn/en/electronic.hpp"

#include "Lextide/src/itn/en/cardinal.hpp"
#include "Lextide/src/lib/text.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

namespace lextide::itn::en::electronic {
namespace {

using Words = std::vector<std::string_view>;

// These symbols apply to hosts and paths; mailbox has its own list, which adds "underscore" but
// has no slash or colon.
std::optional<std::string_view> symbolOf(std::string_view lowered) {
    if (lowered == "dot") return ".";
    if (lowered == "dash" || lowered == "hyphen") return "-";
    if (lowered == "slash") return "/";
    if (lowered == "colon") return ":";
    return std::nullopt;
}

bool isStopWord(std::string_view lowered) {
    static const std::unordered_set<std::string_view> words{
        "or",   "an",   "is",   "in",   "on",   "at",   "to",   "of",   "by",    "as",    "it",    "be",    "do",
        "and",  "the",  "for",  "but",  "not",  "are",  "was",  "has",  "had",   "did",   "may",   "can",   "with",
        "from", "this", "that", "were", "been", "have", "does", "will", "would", "could", "might", "shall", "should"};
    return words.contains(lowered);
}

std::size_t characterCount(std::string_view word) { return platform::unicode::codePointCount(word); }

// A single ASCII letter or digit, or a digit word (its digit); the lone letter "o" stays a letter.
std::optional<char> addressCharacter(std::string_view word, const std::string& lowered) {
    // The typed character is tested before the digit words, which keeps its case and keeps "o"
    // from becoming '0'.
    if (word.size() == 1 && (isAsciiLetter(word[0]) || isAsciiDigit(word[0]))) return word[0];
    return cardinal::single_digit_char(lowered);
}

// Appends `words[from...]` as typed, after a space when the output has text.
std::string endAddress(std::string output, const Words& words, std::size_t from) {
    if (!output.empty()) output += ' ';
    return output + joinWords(words, from);
}

// The mailbox before " at ": digits and symbols spoken as words, everything else as typed.
std::string mailbox(const Words& words) {
    std::string written;
    bool spaceBeforeNext = false; // after a word such as "mr." that holds a full stop
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto word = words[i];
        const auto lowered = lower(word);
        std::string item;
        bool symbol = true;
        // A "dot" in first place has nothing to separate, so it is kept as a word with a space
        // behind it.
        if (lowered == "dot" && i == 0) {
            item = std::string(word) + " ";
            symbol = false;
        } else if (lowered == "dot") {
            item = ".";
        } else if (lowered == "dash" || lowered == "hyphen") {
            item = "-";
        } else if (lowered == "underscore") {
            // Unlike in addressCharacter, a lone "o" becomes '0' here.
            item = "_";
        } else if (auto digit = cardinal::single_digit_char(lowered)) {
            item = std::string(1, *digit);
            symbol = false;
        } else {
            item = word;
            symbol = false;
        }
        // Words are otherwise joined without spaces: "john dot smith" gives "john.smith", while
        // "mr. smith" keeps its space. A symbol never gets a space before it.
        if (!symbol && spaceBeforeNext) written += ' ';
        written += item;
        spaceBeforeNext =
            !symbol && item == word && characterCount(word) >= 2 && word.find('.') != std::string_view::npos;
    }
    return written;
}

// The spoken text after a prefix found in the lower-cased text, cut from the typed text.
struct Spoken {
    std::string_view trimmed;
    platform::unicode::LowercaseMapping lowered;

    std::string_view typedFrom(std::size_t loweredOffset) const {
        return trimmed.substr(lowered.originalOffsets[loweredOffset]);
    }
    std::string_view typedBefore(std::size_t loweredOffset) const {
        return trimmed.substr(0, lowered.originalOffsets[loweredOffset]);
    }
};

std::optional<std::string> webAddress(const Spoken& spoken) {
    // Each prefix ends in a space, so the cut falls at the start of a word. No entry is the
    // beginning of another, so the order is free.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 7> prefixes{{
        {"h t t p s colon slash slash ", "https://"},
        {"h t t p colon slash slash ", "http://"},
        {"https colon slash slash ", "https://"},
        {"http colon slash slash ", "http://"},
        {"w w w dot ", "www."},
        {"w w w. ", "www."},
        {"w w w . ", "www."},
    }};
    const std::string_view l = spoken.lowered.text;
    for (const auto& [prefix, written] : prefixes) {
        if (l.starts_with(prefix))
            return std::string(written) + parse_domain_part_with_case(spoken.typedFrom(prefix.size()));
    }
    return std::nullopt;
}

} // namespace

std::string parse_domain_part_with_case(std::string_view text) {
    const auto words = splitWords(text);
    std::string output;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto word = words[i];
        const auto lowered = lower(word);
        const auto characters = characterCount(word);
        // Ends the address before ordinary speech: "example dot com is down" gives "example.com is
        // down".
        if (characters > 1 && isStopWord(lowered)) return endAddress(std::move(output), words, i);
        if (auto symbol = symbolOf(lowered)) {
            output += *symbol;
        } else if (auto c = addressCharacter(word, lowered)) {
            // A single letter before a longer word is taken as the start of that word: "J smith"
            // gives "jsmith". Symbol words are excluded, so "j dot com" still gives "j.com".
            const bool joinsNext = isAsciiLetter(*c) && i + 1 < words.size() && words[i + 1].size() >= 2 &&
                                   isAsciiLetters(words[i + 1]) && !symbolOf(lower(words[i + 1]));
            if (joinsNext) {
                output += toAsciiLower(*c);
                // The increment consumes the next word here, so it is copied as typed without
                // passing through the tests above.
                output += words[++i];
            } else {
                output += *c;
            }
        } else if (characters == 1 || !isAsciiLetters(word)) {
            return endAddress(std::move(output), words, i);
        } else {
            output += word;
        }
    }
    return output;
}

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    const Spoken spoken{trimmed, platform::unicode::lowercasedWithOffsets(trimmed)};
    const std::string_view l = spoken.lowered.text;

    const auto at = l.find(" at ");
    // A " dot " is required after the " at ", so "meet at noon" is not taken for an e-mail
    // address.
    if (at != std::string_view::npos && l.find(" dot ", at + 4) != std::string_view::npos) {
        return mailbox(splitWords(spoken.typedBefore(at))) + "@" +
               parse_domain_part_with_case(spoken.typedFrom(at + 4));
    }
    if (auto web = webAddress(spoken)) return web;
    if (l.find(" dot ") != std::string_view::npos) {
        auto dotted = parse_domain_part_with_case(trimmed);
        // The address can end before its first dot: "the dot com boom" stops at "the" and comes
        // back without a full stop, so it is no match.
        if (dotted.find('.') != std::string::npos) return dotted;
    }
    return std::nullopt;
}

} // namespace lextide::itn::en::electronic
