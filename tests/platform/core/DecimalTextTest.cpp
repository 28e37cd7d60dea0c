/*
 * Checks that numbers are written and read with a decimal point whatever the process locale says.
 * decimalText prints either a fixed number of decimals or the shortest text that reads back to the
 * same value, and parseDouble and parseFloat accept only a complete, finite number.
 */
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
    // A negative value that rounds to zero keeps its sign. Without a decimals argument the type
    // matters: 0.6f must go through the float overload, as the same value widened to double would
    // need many more digits.
    const Case cases[] = {
        {platform::decimalText(1.5, 1), "1.5"},
        {platform::decimalText(2.25, 0), "2"},
        {platform::decimalText(-0.04, 1), "-0.0"},
        {platform::decimalText(std::numeric_limits<double>::infinity(), 1), "inf"},
        {platform::decimalText(-std::numeric_limits<double>::infinity(), 2), "-inf"},
        {platform::decimalText(std::numeric_limits<double>::quiet_NaN(), 3), "nan"},
        {platform::decimalText(0.6f), "0.6"},
        {platform::decimalText(1e-7f), "1e-07"},
        {platform::decimalText(0.1), "0.1"},
        {platform::decimalText(1e300), "1e+300"},
    };
    for (const auto& row : cases)
        EXPECT_EQ(row.text, row.expected);
    // 81 digits and six decimals: longer than any small fixed buffer.
    EXPECT_EQ(platform::decimalText(1e80, 6).size(), 88U);
}

TEST(DecimalText, FixedDigitsArePrintedInFull) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double value;
        int decimals;
        const char* text;
    };
    // Exact ties go to the even digit: 2.5 gives 2 and 0.125 gives 0.12. The double nearest to
    // 0.0005 lies slightly above it, so it is no tie and rounds away from zero.
    for (auto [value, decimals, text] :
         {Row{1.0 / 3.0, 3, "0.333"}, Row{2.5, 0, "2"}, Row{0.125, 2, "0.12"}, Row{-0.0005, 3, "-0.001"},
          Row{7.0, 1, "7.0"}, Row{inf, 2, "inf"}, Row{-inf, 1, "-inf"}}) {
        EXPECT_EQ(platform::decimalText(value, decimals), text) << value;
    }
    // A large value is longer than any small buffer, and is not cut short.
    const auto large = platform::decimalText(1e300, 2);
    // 301 digits, the point and 2 decimals make 304.
    EXPECT_EQ(large.size(), 304u);
    EXPECT_EQ(large.substr(0, 4), "1000");
    EXPECT_EQ(large.substr(large.size() - 3), ".00");
}

TEST(DecimalText, ReadsOnlyWholeFiniteDecimalsUnderACommaLocale) {
    const testsupport::CommaLocale locale;
    struct Case {
        std::string_view text;
        std::optional<double> value;
    };
    // Spaces, a leading plus, hexadecimal and a comma are refused, and so is 1e400, which
    // overflows a double.
    const Case cases[] = {
        {"0.5", 0.5}, {"-12", -12.0}, {"1e3", 1000.0}, {".5", 0.5}, {"5.", 5.0}, {"0,5", {}},   {"", {}},  {" 1", {}},
        {"1 ", {}},   {"+1", {}},     {"0x10", {}},    {"inf", {}}, {"nan", {}}, {"1e400", {}}, {"-", {}},
    };
    for (const auto& row : cases)
        EXPECT_EQ(platform::parseDouble(row.text), row.value) << row.text;
    EXPECT_EQ(platform::parseFloat("0.6"), 0.6f);
    EXPECT_EQ(platform::parseFloat("1e39"), std::nullopt) << "beyond a float's range";
    EXPECT_EQ(platform::parseDouble("1e39"), 1e39);
}

TEST(DecimalText, ShortestTextsReadBackExactly) {
    // The largest and the smallest magnitudes are included because they are the hardest to
    // round-trip.
    for (const float value :
         {0.1f, 1.0f / 3.0f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::denorm_min()})
        EXPECT_EQ(platform::parseFloat(platform::decimalText(value)), value);
    for (const double value : {0.1, 1.0 / 3.0, std::numeric_limits<double>::max(), std::numeric_limits<double>::min()})
        EXPECT_EQ(platform::parseDouble(platform::decimalText(value)), value);
}

} // namespace
