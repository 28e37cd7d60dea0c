#include "Lextide/src/tn/en/serial.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <unordered_map>

namespace lextide::tn::en::serial {
namespace {

const std::unordered_map<char32_t, std::string_view>& symbolWords() {
    static const std::unordered_map<char32_t, std::string_view> table{
        {U'#', "hash"},       {U'$', "dollar"},   {U'%', "percent"},  {U'&', "and"},
        {U'*', "asterisk"},   {U'+', "plus"},     {U'=', "equals"},   {U'@', "at"},
        {U'\u00A3', "pound"}, {U'\u00A5', "yen"}, {U'\u20A9', "won"}, {U'\u20AC', "euro"}};
    return table;
}

bool isSerialText(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const auto c = platform::unicode::nextCodePoint(text, offset);
        const bool plain = c < 0x80 && (isAsciiLetter(static_cast<char>(c)) || isAsciiDigit(static_cast<char>(c)) ||
                                        c == U'-' || c == U'/');
        if (!plain && !symbolWords().contains(c)) return false;
    }
    return true;
}

// A run of digits as a number or digit by digit, by the limits of codes: a leading zero is
// always spelled; without letters up to four digits are a number; with letters one or two
// digits, or a digit followed by zeros ("X5000").
std::optional<std::string> digitRun(std::string_view run, bool segmentHasLetters) {
    const bool asNumber =
        run[0] != '0' && (segmentHasLetters ? run.size() <= 2 || run.find_first_not_of('0', 1) == std::string_view::npos
                                            : run.size() <= 4);
    if (!asNumber) return spell_digits(run);
    const auto value = parseInt64Digits(run);
    if (!value) return std::nullopt;
    return number_to_words(*value);
}

void appendToken(std::string& output, std::string_view token) {
    if (!output.empty() && output.back() != '-' && output.back() != '/') output += ' ';
    output += token;
}

// "100/h": digits, a slash and one letter. Nothing when the text is no rate; an empty answer,
// which declines the whole rule, when the number does not fit 64 bits.
std::optional<std::optional<std::string>> rate(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    const auto number = text.substr(0, slash);
    const auto unit = text.substr(slash + 1);
    if (!isAsciiDigits(number) || unit.size() != 1 || !isAsciiLetter(unit[0])) return std::nullopt;
    const auto value = parseInt64Digits(number);
    if (!value) return std::optional<std::string>{};
    return number_to_words(*value) + " per " + toAsciiUpper(unit[0]);
}

} // namespace

bool render_segment(std::string_view segment, std::string& output) {
    const bool hasLetters = std::any_of(segment.begin(), segment.end(), isAsciiLetter);
    for (std::size_t offset = 0; offset < segment.size();) {
        const char c = segment[offset];
        if (isAsciiLetter(c) || isAsciiDigit(c)) {
            const bool letters = isAsciiLetter(c);
            auto end = offset;
            while (end < segment.size() && (letters ? isAsciiLetter(segment[end]) : isAsciiDigit(segment[end])))
                ++end;
            const auto run = segment.substr(offset, end - offset);
            if (letters) {
                appendToken(output, run);
            } else {
                auto spoken = digitRun(run, hasLetters);
                if (!spoken) return false;
                appendToken(output, *spoken);
            }
            offset = end;
            continue;
        }
        const auto found = symbolWords().find(platform::unicode::nextCodePoint(segment, offset));
        if (found == symbolWords().end()) return false;
        appendToken(output, found->second);
    }
    return true;
}

std::optional<std::string> parse(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.empty() || !isSerialText(trimmed) || std::none_of(trimmed.begin(), trimmed.end(), isAsciiDigit))
        return std::nullopt;
    // "A1", "ABC2", "F0": capitals and a final 0, 1 or 2 read better as they are.
    const auto head = trimmed.substr(0, trimmed.size() - 1);
    if (trimmed.size() >= 2 && std::all_of(head.begin(), head.end(), isAsciiUpper) &&
        (trimmed.back() == '0' || trimmed.back() == '1' || trimmed.back() == '2'))
        return std::nullopt;
    if (auto perUnit = rate(trimmed)) return *perUnit;

    std::string output;
    for (std::size_t start = 0;;) {
        const auto end = trimmed.find_first_of("-/", start);
        const auto segment = trimmed.substr(start, end == std::string_view::npos ? end : end - start);
        if (!render_segment(segment, output)) return std::nullopt;
        if (end == std::string_view::npos) break;
        output += trimmed[end];
        start = end + 1;
    }
    if (output == trimmed) return std::nullopt;
    return output;
}

} // namespace lextide::tn::en::serial
