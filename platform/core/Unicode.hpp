#pragma once

#include "platform/core/ByteRange.hpp"

#include <cstddef>
#include <functional>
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

// Full root-locale lower-casing that remembers where each byte came from: `originalOffsets[i]` is
// the byte offset in the original text of lower-cased byte i, and its last entry (index
// `text.size()`) is the original's size. A byte inside a mapping whose length changes ("İ" to
// "i̇") points at the start of that character, so a cut found in the lower-cased text always
// falls on a character boundary of the original.
struct LowercaseMapping {
    std::string text;
    std::vector<std::size_t> originalOffsets;
};
LowercaseMapping lowercasedWithOffsets(std::string_view text);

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
// The White_Space property (the blank, tab, line breaks, no-break and typographic spaces, ...).
bool isWhiteSpace(char32_t codePoint);
// The Uppercase property (upper-case letters and the few upper-case symbols such as Ⓐ).
bool isUppercase(char32_t codePoint);

// The code point that starts at byte `offset` of `text` (U+FFFD for an invalid sequence), with
// `offset` moved past it; for walking a text without allocating. `offset` must be below the size.
char32_t nextCodePoint(std::string_view text, std::size_t& offset);
// The code point that holds the byte before `offset`, with `offset` moved back to its start: the
// code points a walk with nextCodePoint from the text's start meets, found without that walk (a
// stray continuation byte is U+FFFD on its own). `offset` must be above 0 and at most the size.
char32_t previousCodePoint(std::string_view text, std::size_t& offset);

// --- Normalisation forms, grapheme clusters and character classes ---

// Unicode normalisation forms NFC, NFD, NFKC (compatibility decomposition, then composition)
// and NFKD (compatibility decomposition alone).
std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);
// Canonical equivalence: whether the NFC forms of the two texts are equal.
bool canonicallyEqual(std::string_view a, std::string_view b);
// The user-perceived characters (extended grapheme clusters), in order, each as it stands.
std::vector<std::string> graphemeClusters(std::string_view text);
// The text with its diacritical marks removed: NFD, every non-spacing mark (Mn) dropped, NFC.
std::string foldingDiacritics(std::string_view text);

// General categories Cc (control) and Cf (format).
bool isControl(char32_t codePoint);
bool isFormat(char32_t codePoint);
// General categories M (any mark), Mn, Mc and Me.
bool isMark(char32_t codePoint);
// General categories N (any number) and Nd (decimal digit).
bool isNumber(char32_t codePoint);
bool isDecimalDigit(char32_t codePoint);
// The Alphabetic property (letters, letter numbers and the marks that belong to letters).
bool isAlphabetic(char32_t codePoint);
// A Numeric_Type of decimal, digit or numeric.
bool hasNumericType(char32_t codePoint);
// General categories Sm (math symbol) and Sc (currency symbol).
bool isMathSymbol(char32_t codePoint);
bool isCurrencySymbol(char32_t codePoint);

// --- Byte ranges, trimming and the properties of speech-synthesis text ---

// The user-perceived characters (extended grapheme clusters) as byte ranges of `text`, in
// order and covering it; an invalid byte stands as a character of its own.
std::vector<ByteRange> graphemeRanges(std::string_view text);
// Calls `visit` with each range graphemeRanges(text) holds, in order, without keeping them. The
// walk uses this thread's character break iterator: `visit` must not call a grapheme function
// of this file.
void forEachGraphemeRange(std::string_view text, const std::function<void(ByteRange)>& visit);
// The code points as byte ranges of `text`, in order; an invalid sequence is one range.
std::vector<ByteRange> codePointRanges(std::string_view text);
// `text` without the code points for which `strip` holds at either end (a view into `text`).
std::string_view trimming(std::string_view text, bool (*strip)(char32_t));
// A space separator (Zs) or a tab: the blanks of a line, where line breaks do not count.
bool isSpaceOrTab(char32_t codePoint);
// The Diacritic property (accents, tone marks and other modifiers of a letter's sound).
bool isDiacritic(char32_t codePoint);
// The Emoji property, and Emoji_Presentation (shown as an emoji without a variation selector).
bool isEmoji(char32_t codePoint);
bool isEmojiPresentation(char32_t codePoint);

} // namespace platform::unicode
