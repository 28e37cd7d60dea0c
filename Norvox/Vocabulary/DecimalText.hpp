#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Strict parsers of numbers written as text by users and files (environment switches, token
// ids, language-model scores). Each takes the whole text or nothing; safe from any thread.
namespace norvox::decimaltext {

// An optional single "+" or "-", then one or more ASCII digits and nothing else, within the
// signed 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text);

// The C library's single-precision conversion in the "C" locale (decimal or hexadecimal digits,
// sign, exponent, "inf", "infinity", "nan" in any case), counted only when it consumes the whole
// text. An empty text and one that begins with white space (space, tab, line feed, vertical tab,
// form feed, carriage return) give none, as does a text holding a NUL.
std::optional<float> parseFloat(std::string_view text);

} // namespace norvox::decimaltext
