#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Unicode text helpers over ICU, on UTF-8 strings. Invalid UTF-8 input is treated as if each
// bad byte were U+FFFD; none of these functions throws on bad input.
namespace platform::unicode {

bool isValidUtf8(std::string_view text);
// Replaces every invalid sequence with U+FFFD.
std::string sanitizeUtf8(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);
// The first `count` user-perceived characters.
std::string graphemePrefix(std::string_view text, std::size_t count);
// The byte offset at which each user-perceived character of `text` starts, in order, then
// text.size(): character i is bytes [boundaries[i], boundaries[i + 1]).
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// Full Unicode case mapping; `locale` as a BCP-47/ICU id, empty for the root locale.
std::string uppercased(std::string_view text, const std::string& locale = {});
std::string lowercased(std::string_view text, const std::string& locale = {});

// Removes leading and trailing white space and line breaks (Unicode White_Space).
std::string trimmed(std::string_view text);

// Code points: the unit of text offsets that accessibility interfaces use.
std::vector<char32_t> codePoints(std::string_view text);
std::string fromCodePoints(const std::vector<char32_t>& codePoints);
std::size_t codePointCount(std::string_view text);
// Code points [start, end) of `text`, both clamped to its length.
std::string codePointSlice(std::string_view text, std::size_t start, std::size_t end);
// General category Ll (a lowercase letter; not a digit, a symbol or a caseless letter).
bool isLowercaseLetter(char32_t codePoint);
// Any letter (general category L).
bool isLetter(char32_t codePoint);
// A space separator (general category Zs: the blank, no-break space, the typographic spaces).
bool isSpaceSeparator(char32_t codePoint);
// Punctuation (general category P: connector, dash, open, close, initial, final, other).
bool isPunctuation(char32_t codePoint);
// A symbol (general category S: math, currency, modifier, other).
bool isSymbol(char32_t codePoint);
// The Emoji property (pictographs, and also "#", "*", the digits, "©" and "®") and the
// Emoji_Presentation property (shown as emoji by default), from ICU's data.
bool hasEmojiProperty(char32_t codePoint);
bool hasEmojiPresentation(char32_t codePoint);

// The code point that starts at byte `offset` of `text` (U+FFFD for an invalid sequence), with
// `offset` moved past it; for walking a text without allocating. `offset` must be below the size.
char32_t nextCodePoint(std::string_view text, std::size_t& offset);

} // namespace platform::unicode
