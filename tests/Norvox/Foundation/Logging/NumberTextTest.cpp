/*
 * Checks that floats and doubles are printed with as few digits as identify the value, each at its
 * own precision.
 */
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
    // Whole numbers keep ".0", as in "4.0", but the exponent form "1e+20" goes without it.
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
