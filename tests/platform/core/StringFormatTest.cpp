/*
 * Checks that a printf-style format and one double give the text printf would give, including
 * signs, padding, non-finite values and very long output.
 */
#include "platform/core/StringFormat.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

TEST(StringFormat, PrintsOneNumberAsPrintfDoesWithoutCuttingItShort) {
    struct Case {
        const char* format;
        double value;
        std::string text;
    };
    // With "%.0f" the value -0.4 rounds to zero but keeps its sign, hence "-0".
    const std::vector<Case> cases{
        {"%.2f", 3.14159, "3.14"},
        {"%5.1f", 2.0, "  2.0"},
        {"%.1f%%", 12.34, "12.3%"},
        {"%.0f", -0.4, "-0"},
        {"%.3f", std::numeric_limits<double>::quiet_NaN(), "nan"},
        {"%.2f", -std::numeric_limits<double>::infinity(), "-inf"},
        // 81 digits and six decimals: longer than any fixed buffer a caller would pick.
        {"%f", 1e80, std::to_string(1e80)},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(platform::formatted(row.format, row.value), row.text) << row.format;
    }
    // A second check that does not rest on std::to_string, which builds the expected text of the
    // last row.
    EXPECT_GT(platform::formatted("%f", 1e80).size(), 80U);
}
