#include "Norvox/Foundation/Logging/NumberText.hpp"

#include <gtest/gtest.h>

#include <limits>

using norvox::describeDouble;
using norvox::describeFloat;

TEST(NumberText, ShortestTextThatReadsBack) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float value;
        const char* text;
    };
    for (auto [value, text] : {Row{0.65f, "0.65"}, Row{4.0f, "4.0"}, Row{3.9f, "3.9"}, Row{-7.0f, "-7.0"},
                               Row{1.75f, "1.75"}, Row{inf, "inf"}, Row{-inf, "-inf"}, Row{1e20f, "1e+20"}}) {
        EXPECT_EQ(describeFloat(value), text);
    }
    // The double printer keeps every digit of a widened float.
    EXPECT_EQ(describeDouble(0.65), "0.65");
    EXPECT_EQ(describeDouble(static_cast<double>(0.65f)), "0.6499999761581421");
    EXPECT_EQ(describeDouble(16000.0), "16000.0");
    EXPECT_EQ(describeFloat(std::numeric_limits<float>::quiet_NaN()), "nan");
}

TEST(NumberText, FixedDecimalsPrintsEveryDigit) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double value;
        int decimals;
        const char* text;
    };
    for (auto [value, decimals, text] :
         {Row{1.0 / 3.0, 3, "0.333"}, Row{2.5, 0, "2"}, Row{0.125, 2, "0.12"}, Row{-0.0005, 3, "-0.001"},
          Row{7.0, 1, "7.0"}, Row{inf, 2, "inf"}, Row{-inf, 1, "-inf"}}) {
        EXPECT_EQ(norvox::fixedDecimals(value, decimals), text) << value;
    }
    // A large value is longer than any small buffer, and is not cut short.
    const auto large = norvox::fixedDecimals(1e300, 2);
    EXPECT_EQ(large.size(), 304u);
    EXPECT_EQ(large.substr(0, 4), "1000");
    EXPECT_EQ(large.substr(large.size() - 3), ".00");
}
