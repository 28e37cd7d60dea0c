/*
 * Pins the readings of amounts with a unit and amounts with a currency sign. Both rules split the
 * input into a number and its mark, put the number into words and then choose the singular or
 * plural name. They differ in where "and" goes and in how they treat digits after the point, so
 * number wording cannot simply be shared between them. Inputs that another rule reads, such as
 * ranges and decades, are expected to decline here.
 */
#include "Lextide/src/tn/en/measure.hpp"
#include "Lextide/src/tn/en/money.hpp"

#include "tests/Lextide/Cases.hpp"

#include <gtest/gtest.h>

namespace lextide::tn {

using lextide::testing::Case;
using lextide::testing::declines;

// The singular is used for a whole 1 or -1. Zero and decimals take the plural, even 1.0: "1.0 km"
// is "one point zero kilometers". Case matters in unit names, so "5 KM" declines, though liters
// accept both "L" and "l".
TEST(WrittenMeasure, Table) {
    // Some units depend on what stands before them. "5 m" is meters, but "5m" without the space
    // declines. "m2" reads after a size such as "10x20" and declines after a single number. "2.5x"
    // and "2.5-inch" need the decimal point, as "2x" and "10-inch" decline. "1990 s" is left to
    // the date rule, which reads a decade, while 1995 cannot be one and so counts seconds.
    const Case cases[] = {
        {"5 km", "five kilometers"},
        {"5km", "five kilometers"},
        {"5,000 km", "five thousand kilometers"},
        {"1 km", "one kilometer"},
        {"-1 km", "minus one kilometer"},
        {"0 km", "zero kilometers"},
        {"-5 km", "minus five kilometers"},
        {"5 KM", declines},
        {"5 m", "five meters"},
        {"5m", declines},
        {"5 L", "five liters"},
        {"5 l", "five liters"},
        {"1 t", "one ton"},
        {"1,500 m", "one thousand five hundred meters"},
        {"50%", "fifty percent"},
        {"50 %", "fifty percent"},
        {"1%", "one percent"},
        {"0.5%", "zero point five percent"},
        {"1.0 km", "one point zero kilometers"},
        {".5 km", "zero point five kilometers"},
        {"-2.5 kg", "minus two point five kilograms"},
        {"25\u00B0C", "twenty five degrees Celsius"},
        {"25 C", "twenty five degrees Celsius"},
        {"1\u00B0F", "one degree Fahrenheit"},
        {"300 \u00B0K", "three hundred kelvin"},
        {"60 km/h", "sixty kilometers per hour"},
        {"60kmh", "sixty kilometers per hour"},
        {"60 kph", "sixty kilometers per hour"},
        {"100 m/s", "one hundred meters per second"},
        {"3 sq ft", "three square feet"},
        {"1 sq ft", "one square foot"},
        {"100 m\u00B3", "one hundred cubic meters"},
        {"100 m2", declines},
        {"100 m\u00B2", declines},
        {"10x20 m2", "ten by twenty square meters"},
        {"3X4 ft2", "three by four square feet"},
        {"1990 s", declines},
        {"1995 s", "one thousand nine hundred and ninety five seconds"},
        {"1990s", declines},
        {"5 in", "five inches"},
        {"5 min", "five minutes"},
        {"5 psi", "five p s i"},
        {"5-10 km", declines},
        {"10-inch", declines},
        {"2x", declines},
        {"2.5x", "two point five x"},
        {"1.5X", "one point five x"},
        {"2.5-inch", "two point five inch"},
        {"1,000.5-foot", "one thousand point five foot"},
        {"5 million km", "five million kilometers"},
        {"1 thousand MB", "one thousand megabytes"},
        {"5 kg/m", "five kilograms per meter"},
        {"30/h", "thirty per hour"},
        {"5 kg/M", declines},
        {"km", declines},
        {"5. km", declines},
        // Beyond the number tables, in every step.
        {"2000000000000000000000 km", declines},
        {"2,000,000,000,000,000,000,000 km", declines},
        {"2000000000000000000000x3 m2", declines},
        {"2000000000000000000000 thousand km", declines},
        {"2000000000000000000000/h", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::measure::parse(input), expected) << input;
}

// One or two digits after the point are cents, and a single digit counts tens: "$1.5" is "one
// dollar fifty cents". Three or more digits make it a decimal in front of the currency name, so
// "$1.001" is "one point zero zero one dollars". A zero whole part is dropped when there are
// cents, but "$0.00" still says "zero dollars".
TEST(WrittenMoney, Table) {
    // A scale word changes the number wording: "$105" has "one hundred and five", but "$105
    // million" has "one hundred five". Scale letters work in either case for M, while the full
    // word must be in lower case. After the slash a short unit is needed, so "$1/d" reads and
    // "$15/day" declines. The amounts of twenty nines are above the 64-bit range and decline in
    // all three forms.
    const Case cases[] = {
        {"$5", "five dollars"},
        {"$ 5", "five dollars"},
        {"$1", "one dollar"},
        {"$0", "zero dollars"},
        {"$105", "one hundred and five dollars"},
        {"$1,005", "one thousand and five dollars"},
        {"$1,234", "one thousand two hundred and thirty four dollars"},
        {"$1,000,000", "one million dollars"},
        {"$1.01", "one dollar one cent"},
        {"$1.5", "one dollar fifty cents"},
        {"$1.05", "one dollar five cents"},
        {"$1.10", "one dollar ten cents"},
        {"$5.50", "five dollars fifty cents"},
        {"$5.00", "five dollars"},
        {"$0.99", "ninety nine cents"},
        {"$.99", "ninety nine cents"},
        {"$0.00", "zero dollars"},
        {"$1.001", "one point zero zero one dollars"},
        {"$5.125", "five point one two five dollars"},
        {"$5.1250", "five point one two five zero dollars"},
        {"$.125", "point one two five dollars"},
        {"\u00A35.50", "five pounds fifty pence"},
        {"\u00A31", "one pound"},
        {"\u00A30.01", "one penny"},
        {"\u00A32.01", "two pounds one penny"},
        {"\u20AC3.20", "three euros twenty cents"},
        {"\u20AC1.25 billion", "one point two five billion euros"},
        {"\u00A5100", "one hundred yen"},
        {"\u20A91000", "one thousand won"},
        {"US$5", "five us dollars"},
        {"$2.5M", "two point five million dollars"},
        {"$5M", "five million dollars"},
        {"$5 M", "five million dollars"},
        {"$5m", "five million dollars"},
        {"$5 million", "five million dollars"},
        {"$1k", "one thousand dollars"},
        {"$105 million", "one hundred five million dollars"},
        {"$5 Million", declines},
        {"$M", declines},
        {"$15/hr", "fifteen dollars per hour"},
        {"$1/d", "one dollar per day"},
        {"$15 / hr", "fifteen dollars per hour"},
        {"$15/day", declines},
        {"$", declines},
        {"5$", declines},
        {"5 dollars", declines},
        {"$-5", declines},
        {"$5 bucks", declines},
        {"$99999999999999999999", declines},
        {"$99999999999999999999.5", declines},
        {"$99999999999999999999 million", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::money::parse(input), expected) << input;
    // An "and" stands before a last part below one hundred even when there are no hundreds, which
    // number_to_words_and does not do: it gives "one thousand five" where money says "one thousand
    // and five".
    EXPECT_EQ(en::money::amount_words(2000050), "two million and fifty");
    // The thousands group stays without "and"; the last group alone gets it.
    EXPECT_EQ(en::money::amount_words(105105), "one hundred five thousand one hundred and five");
    // The helper handles a minus sign itself, although parse declines "$-5".
    EXPECT_EQ(en::money::amount_words(-5), "minus five");
}

} // namespace lextide::tn
