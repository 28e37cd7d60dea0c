/*
 * Breaks a single word into runs of letters, runs of digits and symbols, and joins their spoken
 * forms with spaces. Letters stay as written, digits are spelled one by one and symbols come from
 * a table. One character outside these groups declines the whole word, and so does a mixture that
 * gives no reason to rewrite it.
 */
#include "Lextide/src/tn/en/word.hpp"

#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace lextide::tn::en::word {
namespace {

// A character missing here, such as '-' or '.', makes parse decline the word. The wording is
// separate from the serial rule's own table: '=' is "equal sign" here and "equals" there.
const std::unordered_map<char32_t, std::string_view>& symbolWords() {
    static const std::unordered_map<char32_t, std::string_view> table{
        {U'#', "hash"},         {U'$', "dollar"},         {U'%', "percent"},
        {U'&', "and"},          {U'*', "asterisk"},       {U'+', "plus"},
        {U'/', "slash"},        {U'=', "equal sign"},     {U'@', "at"},
        {U'^', "circumflex"},   {U'_', "underscore"},     {U'|', "vertical bar"},
        {U'~', "tilde"},        {U'\u00A3', "pound"},     {U'\u00A5', "yen"},
        {U'\u00A7', "section"}, {U'\u00A9', "copyright"}, {U'\u00AE', "registered trademark"},
        {U'\u00B0', "degree"},  {U'\u00BA', "degree"},    {U'\u20A9', "won"},
        {U'\u20AC', "euro"},    {U'\u2122', "trademark"}};
    return table;
}

} // namespace

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.empty() || containsWhiteSpace(trimmed) || equalsIgnoringAsciiCase(trimmed, "and/or"))
        return std::nullopt;
    std::vector<std::string> pieces;
    bool letters = false, digits = false, symbol = false, smallLetter = false;
    for (std::size_t offset = 0; offset < trimmed.size();) {
        const char c = trimmed[offset];
        if (isAsciiLetter(c) || isAsciiDigit(c)) {
            const bool letterRun = isAsciiLetter(c);
            auto end = offset;
            while (end < trimmed.size() && (letterRun ? isAsciiLetter(trimmed[end]) : isAsciiDigit(trimmed[end])))
                ++end;
            const auto run = trimmed.substr(offset, end - offset);
            if (letterRun) {
                letters = true;
                smallLetter =
                    smallLetter || std::any_of(run.begin(), run.end(), [](char x) { return x >= 'a' && x <= 'z'; });
                pieces.emplace_back(run);
            } else {
                digits = true;
                pieces.push_back(spell_digits(run));
            }
            offset = end;
            continue;
        }
        // This call has to move offset past the symbol, as nothing else in this branch does.
        const auto codePoint = platform::unicode::nextCodePoint(trimmed, offset);
        const auto found = symbolWords().find(codePoint);
        if (found == symbolWords().end()) return std::nullopt;
        symbol = true;
        pieces.emplace_back(found->second);
    }
    // A symbol is reason enough: "C++" gives "C plus plus". Without one the word must mix letters
    // and digits and hold a small letter, so "win10" gives "win one zero", while "AB12", "hello"
    // and "123" are declined.
    if (!symbol && !(letters && digits && smallLetter)) return std::nullopt;
    std::string joined;
    for (const auto& piece : pieces)
        joined += (joined.empty() ? "" : " ") + piece;
    if (joined == trimmed) return std::nullopt;
    return joined;
}

} // namespace lextide::tn::en::word
