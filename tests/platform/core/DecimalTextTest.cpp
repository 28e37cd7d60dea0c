#include "platform/core/DecimalText.hpp"

#include "tests/support/CommaLocale.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

TEST(DecimalText, WritesAPointUnderACommaLocale) {
    const testsupport::CommaLocale locale;
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {platform::decimalText(1.5, 1), "1.5"},
        {platform::decimalText(2.25, 0), "2"},
        {platform::decimalText(-0.04, 1), "-0.0"},
        {platform::decimalText(std::numeric_limits<double>::infinity(), 1), "inf"},
        {platform::decimalText(0.6f), "0.6"},
        {platform::decimalText(1e-7f), "1e-07"},
        {platform::decimalText(0.1), "0.1"},
        {platform::decimalText(1e300), "1e+300"},
    };
    for (const auto& row : cases) EXPECT_EQ(row.text, row.expected);
}

TEST(DecimalText, ReadsOnlyWholeFiniteDecimalsUnderACommaLocale) {
    const testsupport::CommaLocale locale;
    struct Case {
        std::string_view text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"0.5", 0.5},   {"-12", -12.0},  {"1e3", 1000.0},   {".5", 0.5},        {"5.", 5.0},
        {"0,5", {}},    {"", {}},        {" 1", {}},        {"1 ", {}},         {"+1", {}},
        {"0x10", {}},   {"inf", {}},     {"nan", {}},       {"1e400", {}},      {"-", {}},
    };
    for (const auto& row : cases) EXPECT_EQ(platform::parseDouble(row.text), row.value) << row.text;
    EXPECT_EQ(platform::parseFloat("0.6"), 0.6f);
    EXPECT_EQ(platform::parseFloat("1e39"), std::nullopt) << "beyond a float's range";
    EXPECT_EQ(platform::parseDouble("1e39"), 1e39);
}

TEST(DecimalText, ShortestTextsReadBackExactly) {
    for (const float value : {0.1f, 1.0f / 3.0f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::denorm_min()})
        EXPECT_EQ(platform::parseFloat(platform::decimalText(value)), value);
    for (const double value : {0.1, 1.0 / 3.0, std::numeric_limits<double>::max(), std::numeric_limits<double>::min()})
        EXPECT_EQ(platform::parseDouble(platform::decimalText(value)), value);
}

} // namespace
