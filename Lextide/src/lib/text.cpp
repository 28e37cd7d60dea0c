/*
 * Text helpers that work on UTF-8 bytes through string views. A small walker over the platform's
 * decoder serves trimming, word splitting and the white-space searches, while the ASCII helpers
 * look at single bytes. Functions that return views point into the caller's buffer, so that buffer
 * must stay alive and unchanged while the views are in use.
 */
#include "Lextide/src/lib/text.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>

namespace lextide {
namespace {

// The cast matters where char is signed: a byte from 0x80 up would be negative there and would
// pass the comparison.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Walks the code points of `text`, calling `visit(codePoint, start, end)` for each.
template <typename Visit> void forEachCodePoint(std::string_view text, Visit visit) {
    // nextCodePoint moves `offset` past the character it reads, and that is what advances the
    // loop.
    for (std::size_t offset = 0; offset < text.size();) {
        const auto start = offset;
        const auto codePoint = platform::unicode::nextCodePoint(text, offset);
        visit(codePoint, start, offset);
    }
}

bool isBoundaryCharacter(char32_t codePoint) {
    return isWhiteSpace(codePoint) || platform::unicode::isPunctuation(codePoint);
}

} // namespace

bool isWhiteSpace(char32_t codePoint) {
    // ASCII is decided here without the platform lookup: the space and the control characters from
    // tab (0x09) to carriage return (0x0D).
    if (codePoint < 0x80) return codePoint == ' ' || (codePoint >= 0x09 && codePoint <= 0x0D);
    return platform::unicode::isWhiteSpace(codePoint);
}

std::string_view trim(std::string_view text) {
    // The two bounds start crossed, so a text without any visible character leaves start >= end
    // and gives an empty view. Otherwise `start` keeps the first visible character's offset and
    // `end` moves to just after the last one.
    std::size_t start = text.size();
    std::size_t end = 0;
    forEachCodePoint(text, [&](char32_t codePoint, std::size_t from, std::size_t to) {
        if (isWhiteSpace(codePoint)) return;
        start = std::min(start, from);
        end = to;
    });
    return start < end ? text.substr(start, end - start) : std::string_view{};
}

std::string_view trimEnd(std::string_view text) {
    // The end of the trimmed view is measured from the start of `text`: for " ab " it lies at 1 +
    // 2 = 3, which gives " ab". The empty case is handled apart, because trim then returns a view
    // that does not point into `text`.
    const auto trimmed = trim(text);
    return text.substr(0,
                       trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

std::string lower(std::string_view text) {
    if (!isAscii(text)) return platform::unicode::lowercased(text);
    return asciiLowered(text);
}

// The copy is needed because trim returns a view into the temporary string made by lower.
std::string lowerTrimmed(std::string_view text) { return std::string(trim(lower(text))); }

std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t wordStart = 0;
    bool inWord = false;
    forEachCodePoint(text, [&](char32_t codePoint, std::size_t from, std::size_t) {
        const bool space = isWhiteSpace(codePoint);
        // A word is stored when the white space after it is reached, so a run of several spaces
        // adds no empty words. A word that runs to the end of the text is stored after the walk.
        if (space && inWord) words.push_back(text.substr(wordStart, from - wordStart));
        if (!space && !inWord) wordStart = from;
        inWord = !space;
    });
    if (inWord) words.push_back(text.substr(wordStart));
    return words;
}

std::string joinWords(const std::vector<std::string_view>& words, std::size_t first) {
    return joinWords(words, first, words.size());
}

// Joins the words from `first` up to but not including `end`. The caller must keep `end` within
// the list, as it is not checked; `first` >= `end` gives an empty string.
std::string joinWords(const std::vector<std::string_view>& words, std::size_t first, std::size_t end) {
    std::string out;
    for (auto i = first; i < end; ++i) {
        if (i > first) out += ' ';
        out += words[i];
    }
    return out;
}

bool containsWhiteSpace(std::string_view text) {
    bool found = false;
    forEachCodePoint(text,
                     [&](char32_t codePoint, std::size_t, std::size_t) { found = found || isWhiteSpace(codePoint); });
    return found;
}

// Returns both offsets because a white-space character can take more than one byte; a no-break
// space (U+00A0) takes two.
std::optional<std::pair<std::size_t, std::size_t>> lastWhiteSpace(std::string_view text) {
    std::optional<std::pair<std::size_t, std::size_t>> last;
    forEachCodePoint(text, [&](char32_t codePoint, std::size_t from, std::size_t to) {
        if (isWhiteSpace(codePoint)) last = {from, to};
    });
    return last;
}

bool startsWithUppercase(std::string_view text) {
    return !text.empty() && platform::unicode::isUppercase(codePointAt(text, 0));
}

std::string withUppercaseFirst(std::string_view text) {
    if (text.empty()) return {};
    // nextCodePoint sets firstEnd to the byte length of the first character, so "é" is cut after
    // its two bytes and not in the middle. The rest is copied unchanged.
    std::size_t firstEnd = 0;
    platform::unicode::nextCodePoint(text, firstEnd);
    return platform::unicode::uppercased(text.substr(0, firstEnd)) + std::string(text.substr(firstEnd));
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }

bool isAsciiDigits(std::string_view text) {
    // all_of is true for an empty range, so the empty text has to be ruled out separately.
    return !text.empty() && std::all_of(text.begin(), text.end(), isAsciiDigit);
}

bool isAsciiLetters(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isAsciiLetter);
}

std::string withoutCommas(std::string_view text) {
    std::string out(text);
    std::erase(out, ',');
    return out;
}

char toAsciiLower(char c) { return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char toAsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string asciiLowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), toAsciiLower);
    return out;
}

std::string asciiUppered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), toAsciiUpper);
    return out;
}

// The separator must not be empty: it would match at 0 and remove nothing, so the loop would not
// advance. Neighbouring separators give empty pieces, as "a,,b" split at "," gives "a", "" and
// "b".
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (auto at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    pieces.push_back(text);
    return pieces;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; };
    // The size test must come first, because std::equal takes no end for `b` and would read past
    // it.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

char32_t codePointAt(std::string_view text, std::size_t offset) {
    return platform::unicode::nextCodePoint(text, offset);
}

char32_t codePointBefore(std::string_view text, std::size_t offset) {
    auto start = offset;
    // Back over at most three continuation bytes to the lead byte.
    while (start > 0 && offset - start < 4) {
        --start;
        // Continuation bytes have the form 10xxxxxx, so the first byte of another form is taken as
        // the start of the character.
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    auto next = start;
    const auto codePoint = platform::unicode::nextCodePoint(text, next);
    // The decoded character must end exactly at `offset`. If it stops earlier or later, the bytes
    // before `offset` are no whole character.
    return next == offset ? codePoint : char32_t{0xFFFD};
}

bool isWordBoundaryBefore(std::string_view text, std::size_t offset) {
    // Offset 0 is tested first because no character ends there for codePointBefore to read.
    return offset == 0 || isBoundaryCharacter(codePointBefore(text, offset));
}

bool isWordBoundaryAfter(std::string_view text, std::size_t offset) {
    return offset >= text.size() || isBoundaryCharacter(codePointAt(text, offset));
}

std::string_view stripSuffixes(std::string_view text, std::string_view suffix) {
    // Every text ends with an empty suffix and removing it changes nothing, so without this test
    // the loop would not end.
    if (suffix.empty()) return text;
    while (text.ends_with(suffix))
        text.remove_suffix(suffix.size());
    return text;
}

} // namespace lextide
