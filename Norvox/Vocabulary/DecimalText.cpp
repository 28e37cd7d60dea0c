/*
 * Parses whole texts as numbers and gives none when anything is left over. Both parsers refuse
 * beforehand what the C and C++ conversions would tolerate, then compare the stopping point with
 * the end of the text.
 */
#include "Norvox/Vocabulary/DecimalText.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace norvox::decimaltext {
namespace {

// The "C" locale, made once for the life of the process; null when the C library cannot make it.
locale_t cLocale() {
    // A fixed locale keeps the decimal separator a point, whatever locale the process has set.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Needs a non-empty text, since it reads front(); parseFloat tests that first.
bool startsWithWhiteSpace(std::string_view text) {
    switch (text.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r': return true;
    default: return false;
    }
}

} // namespace

std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Requiring a digit here rejects "+-5", which from_chars would otherwise read as -5 once the
    // plus is gone.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    // Parsed with its sign so that the most negative value fits.
    const std::string signedDigits = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    const auto* end = signedDigits.data() + signedDigits.size();
    const auto [stop, error] = std::from_chars(signedDigits.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::optional<float> parseFloat(std::string_view text) {
    if (text.empty() || startsWithWhiteSpace(text)) return std::nullopt;
    const locale_t locale = cLocale();
    if (locale == static_cast<locale_t>(nullptr)) return std::nullopt;
    // strtof_l needs a terminating NUL, which a string_view does not promise.
    const std::string terminated(text);
    char* stop = nullptr;
    const float value = strtof_l(terminated.c_str(), &stop, locale);
    if (stop != terminated.c_str() + terminated.size()) return std::nullopt;
    return value;
}

} // namespace norvox::decimaltext
