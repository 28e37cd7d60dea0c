/*
 * Checks the conversion of JSON values to signed 64-bit integers, both by default, where numbers
 * written as fractions are refused, and with whole fractions accepted. A table of parsed texts
 * covers the range edges and the types that are not numbers, and a second test covers doubles that
 * JSON text cannot express.
 */
#include "platform/core/JsonInteger.hpp"

#include "platform/core/Json.hpp"

#include <gtest/gtest.h>

#include <limits>

using platform::Json;
using platform::jsonInteger;
using platform::WholeFractions;

TEST(JsonInteger, IntegersWithinTheRangeAndWholeFractionsOnlyWhenAccepted) {
    using Limits = std::numeric_limits<std::int64_t>;
    struct Case {
        const char* text;
        std::optional<std::int64_t> refusingFractions;
        std::optional<std::int64_t> acceptingFractions;
    };
    // The edges are uneven for doubles: -2^63 is exactly the smallest integer and is accepted,
    // while 2^63 is one too large. The largest integer, 2^63 - 1, has no exact double and rounds
    // up to 2^63, so a "not greater than max" test done in doubles would let 2^63 through.
    const Case cases[] = {
        {"5", 5, 5},
        {"-7", -7, -7},
        {"0", 0, 0},
        {"9223372036854775807", Limits::max(), Limits::max()},
        {"-9223372036854775808", Limits::min(), Limits::min()},
        {"9223372036854775808", std::nullopt, std::nullopt},  // one past the range, as unsigned
        {"18446744073709551615", std::nullopt, std::nullopt}, // the largest unsigned
        {"5.0", std::nullopt, 5},
        {"-3.0", std::nullopt, -3},
        {"1e3", std::nullopt, 1000},
        {"5.5", std::nullopt, std::nullopt},
        {"-0.25", std::nullopt, std::nullopt},
        {"9223372036854775808.0", std::nullopt, std::nullopt}, // 2^63: first double beyond the range
        {"-9223372036854775808.0", std::nullopt, Limits::min()},
        {"1e300", std::nullopt, std::nullopt},
        {"\"5\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[5]", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = Json::parse(c.text);
        EXPECT_EQ(jsonInteger(value), c.refusingFractions);
        EXPECT_EQ(jsonInteger(value, WholeFractions::accepted), c.acceptingFractions);
    }
}

TEST(JsonInteger, NonFiniteNumbersAreNoInteger) {
    for (const double number : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()}) {
        // Built directly from a double, since a parser has no text for these. Converting them to
        // an integer is undefined in C++, so they must be caught before any cast.
        EXPECT_EQ(jsonInteger(Json(number), WholeFractions::accepted), std::nullopt) << number;
    }
}
