#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

// Integer arithmetic that reports overflow instead of wrapping: every number a rule reads from
// text goes through these, and an overflow makes the rule decline.
namespace lextide {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

template <typename T> std::optional<T> checkedAdd(T a, T b) {
    T sum;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

template <typename T> std::optional<T> checkedMul(T a, T b) {
    T product;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

template <typename T> std::optional<T> checkedSub(T a, T b) {
    T difference;
    if (__builtin_sub_overflow(a, b, &difference)) return std::nullopt;
    return difference;
}

// a × b + c, or nothing when a step overflows.
template <typename T> std::optional<T> checkedMulAdd(T a, T b, T c) {
    auto product = checkedMul(a, b);
    return product ? checkedAdd(*product, c) : std::nullopt;
}

// The value as a narrower integer type, or nothing when it does not fit.
template <typename To, typename From> std::optional<To> narrow(From value) {
    To narrowed;
    if (__builtin_add_overflow(value, From{0}, &narrowed)) return std::nullopt;
    return narrowed;
}

// Whether there is a value and it lies in [low, high].
template <typename T>
bool inRange(const std::optional<T>& value, std::type_identity_t<T> low, std::type_identity_t<T> high) {
    return value && *value >= low && *value <= high;
}

// A run of ASCII digits (at least one, nothing else) as a number; nothing when it does not fit.
std::optional<Int128> parseDigits(std::string_view digits);
std::optional<UInt128> parseUnsignedDigits(std::string_view digits);
std::optional<std::int64_t> parseInt64Digits(std::string_view digits);
// An optional '+' or '-' and then ASCII digits, as a signed 64-bit number.
std::optional<std::int64_t> parseSignedInt64(std::string_view text);

// Plain decimal digits, with a leading '-' for negative values.
std::string toDecimal(Int128 value);
std::string toDecimal(UInt128 value);
std::string toDecimal(std::int64_t value);
// Decimal digits with leading zeros up to `width` digits ("05"); a sign goes before them.
std::string toPaddedDecimal(std::int64_t value, std::size_t width);

} // namespace lextide
