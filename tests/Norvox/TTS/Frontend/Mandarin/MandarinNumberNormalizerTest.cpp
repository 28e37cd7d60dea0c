/*
 * Checks the rewriting of digits in text into Chinese number words. Most of the work sits in one
 * table that compares the complete output of normalize, because the rules run in a fixed order and
 * each sees what the ones before it left. The readers for whole numbers, decimals and digit
 * strings are also called directly, for values at the edge of their range.
 */
#include "Norvox/TTS/Frontend/Mandarin/MandarinNumberNormalizer.hpp"
#include "platform/core/Regex.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace numbers = norvox::MandarinNumberNormalizer;

TEST(MandarinNumberNormalizer, EveryRulePatternCompiles) {
    // Has to hold before the loop: a rule that is added or lost shows up here as a changed count.
    ASSERT_EQ(numbers::ruleCount(), 14u);
    for (std::size_t i = 0; i < numbers::ruleCount(); ++i)
        EXPECT_NO_THROW(platform::Regex{numbers::rulePattern(i)}) << numbers::rulePattern(i);
}

TEST(MandarinNumberNormalizer, RewritesNumbersByTheOrderedRules) {
    struct Case {
        std::string text, reading;
    };
    // 兆 stands for 10^12 and reaches up to 9999 of them, so 10^16 is the first number past it and
    // is read digit by digit: 一 and sixteen 零.
    std::string sixteenZeros;
    for (int i = 0; i < 16; ++i)
        sixteenZeros += "零";
    // Order decides the overlaps. 2024/3/5 must be taken as a date before 3/5 can pass for a
    // fraction, and in 1/2% the percentage goes first and leaves "1/" behind. Twenty nines do not
    // fit 64 bits and stay as they are, but with .5 after them they are read digit by digit. Zeros
    // at the end of a decimal are dropped, so 12.50 reads 十二点五.
    for (const auto& c : std::vector<Case>{
             {"2024年3月5日", "二零二四年三月五日"},
             {"2024年3月5号", "二零二四年三月五日"},
             {"2024-03-05", "二零二四年三月五日"},
             {"2024/3/5", "二零二四年三月五日"},
             {"2024年3月", "二零二四年三月"},
             {"2024年", "二零二四年"},
             {"12:30", "十二点三十分"},
             {"08:05", "八点五分"},
             {"12:30:05", "十二点三十分五秒"},
             {"0:00", "零点零分"},
             {"¥12.50", "十二点五元"},
             {"￥12.50", "十二点五元"},
             {"$3", "三美元"},
             {"€0.99", "零点九九欧元"},
             {"£100", "一百英镑"},
             {"3.5%", "百分之三点五"},
             {"50%", "百分之五十"},
             {"3/4", "四分之三"},
             {"3.14", "三点一四"},
             {"3.0", "三"},
             {"3.00", "三"},
             {"3.05", "三点零五"},
             {"0.5", "零点五"},
             {"10", "十"},
             {"15", "十五"},
             {"20", "二十"},
             {"105", "一百零五"},
             {"110", "一百一十"},
             {"1005", "一千零五"},
             {"1010", "一千零一十"},
             {"10000", "一万"},
             {"10010", "一万零一十"},
             {"100000", "十万"},
             {"100000001", "一亿零一"},
             {"100001000", "一亿一千"},
             {"1000000000000", "一兆"},
             {"10000000000000000", "一" + sixteenZeros},
             {"1,005", "一,五"},
             {"-5", "-五"},
             {"99999999999999999999", "99999999999999999999"},
             {"99999999999999999999.5", "九九九九九九九九九九九九九九九九九九九九点五"},
             {"１２３", "１２３"},
             {"2024-03-05 12:30", "二零二四年三月五日 十二点三十分"},
             {"1/2%", "一/百分之二"},
             {"没有数字", "没有数字"},
         }) {
        EXPECT_EQ(numbers::normalize(c.text), c.reading) << c.text;
    }
}

TEST(MandarinNumberNormalizer, ReadersOfWholeNumbersDecimalsAndDigits) {
    EXPECT_EQ(numbers::cardinal(0), "零");
    EXPECT_EQ(numbers::cardinal(-2000), "负二千");
    // The positive counterpart of INT64_MIN does not fit the type, so simply flipping the sign
    // would overflow. At 19 digits the value is also past 兆 and is read digit by digit.
    EXPECT_EQ(numbers::cardinal(INT64_MIN), "负九二二三三七二零三六八五四七七五八零八");
    EXPECT_EQ(numbers::decimal(".5"), "点五");
    // The sign and the point have readings of their own, the Arabic-Indic digit ٣ counts as 3, and
    // the x is left out.
    EXPECT_EQ(numbers::digitString("-1.٣x"), "负一点三");
    // Other characters of a whole-number value 0 to 9 read as that digit; ten and halves do not.
    EXPECT_EQ(numbers::digitString("\u00B2\u2460\u3007\u2469\u00BD"), "二一零");
    EXPECT_EQ(numbers::digitString(""), "");
}

} // namespace
