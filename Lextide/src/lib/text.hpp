#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Text helpers every rule uses. White space is the Unicode White_Space set, lower-casing is full
// root-locale lower-casing, trimming removes white space at both ends; digits are ASCII '0'-'9'.
namespace lextide {

bool isWhiteSpace(char32_t codePoint);
// The text without white space at either end; a view into `text`.
std::string_view trim(std::string_view text);
// The text without white space at its end.
std::string_view trimEnd(std::string_view text);
// Full Unicode lower-casing (ASCII text takes a fast path with the same result).
std::string lower(std::string_view text);
// The lower-cased, trimmed text.
std::string lowerTrimmed(std::string_view text);
// The words of `text`: the non-empty runs between white space, as views into it.
std::vector<std::string_view> splitWords(std::string_view text);
// The words joined by one space each.
std::string joinWords(const std::vector<std::string_view>& words, std::size_t first = 0);
std::string joinWords(const std::vector<std::string_view>& words, std::size_t first, std::size_t end);
bool containsWhiteSpace(std::string_view text);
// The byte range [first, second) of the last white-space character, if there is one.
std::optional<std::pair<std::size_t, std::size_t>> lastWhiteSpace(std::string_view text);
// Whether the first character has the Unicode Uppercase property.
bool startsWithUppercase(std::string_view text);
// The text with its first character upper-cased (full Unicode upper-casing of that character).
std::string withUppercaseFirst(std::string_view text);
bool isAsciiDigit(char c);
bool isAsciiLetter(char c);
bool isAsciiUpper(char c);
bool isAsciiDigits(std::string_view text);
char toAsciiLower(char c);
char toAsciiUpper(char c);
// The text with ASCII letters lower-cased or upper-cased; other bytes unchanged.
std::string asciiLowered(std::string_view text);
std::string asciiUppered(std::string_view text);
// The pieces between every occurrence of `separator` (one more than the occurrences).
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string>& items, std::string_view separator);
// Non-empty and ASCII letters only.
bool isAsciiLetters(std::string_view text);
// The text with every comma removed ("1,234" to "1234").
std::string withoutCommas(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// The code point that starts at `offset`, and the one that ends there (U+FFFD for bad bytes).
char32_t codePointAt(std::string_view text, std::size_t offset);
char32_t codePointBefore(std::string_view text, std::size_t offset);
// Whether `offset` has the text's start or end, white space or punctuation on the given side.
bool isWordBoundaryBefore(std::string_view text, std::size_t offset);
bool isWordBoundaryAfter(std::string_view text, std::size_t offset);

// Removes every trailing repetition of `suffix` from `text`.
std::string_view stripSuffixes(std::string_view text, std::string_view suffix);

} // namespace lextide
