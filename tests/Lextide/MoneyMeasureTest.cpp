/*
 * Tests how spoken English amounts of money and measures are written with symbols. Each parser is
 * run over a table in which "declines" marks a phrase it must turn down instead of writing
 * something doubtful. The number, digit and unit lookups are then tested directly, so a failing
 * table row can be traced to the lookup or to the parser.
 */
#include "Lextide/src/itn/en/measure.hpp"
#include "Lextide/src/itn/en/money.hpp"

#include "tests/Lextide/Cases.hpp"

#include <gtest/gtest.h>

namespace lextide::itn {

using lextide::testing::Case;
using lextide::testing::declines;

// A scale word stays a word in its own spelling before a plural currency, so "five MILLION
// dollars" keeps its capitals, while the singular "five million dollar" is written out in digits.
// A number after the currency is read as cents and padded to two digits: five cents give .05,
// ninety nine give .99. Yuan amounts keep the currency as a word.
TEST(SpokenMoney, Table) {
    // Overflow must decline, not wrap: ninety three quadrillion times a hundred is 9.3 × 10^18,
    // just over the signed 64-bit maximum of about 9.22 × 10^18. "one dollars" declines, yet "one
    // cents" is accepted.
    const Case cases[] = {
        {"twenty five dollars", "$25"},
        {"five dollars and five cents", "$5.05"},
        {"five dollars fifty", "$5.50"},
        {"nine ninety nine dollars", "$999"},
        {"fifteen hundred dollars", "$1500"},
        {"five fifty dollars", "$550"},
        {"five thousand dollars", "$5000"},
        {"two point five million dollars", "$2.5 million"},
        {"five million Dollars", "$5 million"},
        {"five MILLION dollars", "$5 MILLION"},
        {"five million dollar", "$5000000"},
        {"three billion yen", "\u00A53 billion"},
        {"five million won", "\u20A95 million"},
        {"two point five billion yuan", "2.5 billion yuan"},
        {"three trillion yuan", "3 trillion yuan"},
        {"two point zero five dollars", "$2.05"},
        {"point oh five dollars", "$.05"},
        {"Five Dollars", "$5"},
        {"one dollar", "$1"},
        {"one dollars", declines},
        {"one cent", "$0.01"},
        {"one cents", "$0.01"},
        {"fifty cents", "$0.50"},
        {"five dollars and one cent", "$5.01"},
        {"five united states dollars and ten cents", "$5.10"},
        {"five dollars ninety nine", "$5.99"},
        {"five dollars one cent", declines},
        {"five dollars one hundred", declines},
        {"ten million euros", declines},
        {"five yen", declines},
        // Cents of 100 or more are no cents.
        {"five dollars and one hundred fifty cents", declines},
        {"five dollars one hundred fifty cents", declines},
        {"one hundred cents", declines},
        // Amounts beyond 64 bits decline at every step.
        {"one sextillion dollars", declines},
        {"ninety three quadrillion hundred dollars", declines},
        {"ten quintillion million yen", declines},
        // A character that grows on lower-casing keeps the scale word's cut in place.
        {"\u0130 five million dollars", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::money::parse(input), expected) << input;
}

TEST(SpokenMoney, AmountsAndDigits) {
    // The leading nine counts as hundreds before a two-digit number: 9 × 100 + 99 = 999. In the
    // same way nineteen hundred is 19 × 100.
    EXPECT_EQ(en::money::parse_money_number("nine ninety nine"), 999);
    EXPECT_EQ(en::money::parse_money_number("nineteen hundred"), 1900);
    EXPECT_EQ(en::money::parse_money_number("one hundred"), 100);
    EXPECT_EQ(en::money::parse_money_number("ninety quintillion hundred"), std::nullopt);
    // The result is a string, since a number would lose the leading zero of "05". No words give an
    // empty string, not a refusal, whereas "ten" is no single digit and makes the whole input
    // decline.
    EXPECT_EQ(en::money::parse_decimal_digits("oh five"), "05");
    EXPECT_EQ(en::money::parse_decimal_digits(""), "");
    EXPECT_EQ(en::money::parse_decimal_digits("five ten"), std::nullopt);
}

TEST(SpokenMeasure, Table) {
    // Number and unit are both required, so "five" and "kilometers" decline alone. Square and
    // cubic put ² or ³ on metric units but become "sq" before feet and miles. A prefix may stand
    // apart, as in "kilo watt hours", and a rate may lack a unit before "per", as in "20 /m²". An
    // unknown unit after "square" declines.
    const Case cases[] = {
        {"five kilometers", "5 km"},
        {"Five Kilometers", "5 km"},
        {"minus five degrees celsius", "-5 \u00B0C"},
        {"minus two point five degrees celsius", "-2.5 \u00B0C"},
        {"five kilo watt hours", "5 kWh"},
        {"five watt hours", "5 Wh"},
        {"sixty kilometers per hour", "60 km/h"},
        {"sixty miles per hour", "60 mph"},
        {"five meters per second", "5 m/s"},
        {"ten liters per minute", "10 l/min"},
        {"twenty per square meter", "20 /m\u00B2"},
        {"three per cubic meter", "3 /m\u00B3"},
        {"five kilograms force per square centimeter", "5 kgf/cm\u00B2"},
        {"five gigabits per second", "5 gbps"},
        {"five square feet", "5 sq ft"},
        {"five square miles", "5 sq mi"},
        {"five square meters", "5 m\u00B2"},
        {"two square kilometers", "2 km\u00B2"},
        {"three cubic centimeters", "3 cm\u00B3"},
        {"five cubic deci meters", "5 dm\u00B3"},
        {"five square widgets", declines},
        {"five kilograms per square meter", declines},
        {"five percent", "5 %"},
        {"five degrees fahrenheit", "5 \u00B0F"},
        {"five kilograms", "5 kg"},
        {"two point five micrometers", "2.5 \u03BCm"},
        {"five gigabytes", "5 gb"},
        {"five mega siemens", "5 ms"},
        // Megawatts are MW; the milliwatt's "mW" would be 10^9 times smaller.
        {"five megawatts", "5 MW"},
        {"one megawatt", "1 MW"},
        {"five", declines},
        {"kilometers", declines},
        {"one sextillion meters", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::measure::parse(input), expected) << input;
}

TEST(SpokenMeasure, UnitSymbols) {
    // Adding or removing a mapping means changing this count as well.
    EXPECT_EQ(en::measure::get_unit_mappings().size(), 90u);
    // The leading space means that a match in a text has a word break before the unit. Calling
    // front() also requires that no spoken form is empty.
    for (const auto& mapping : en::measure::get_unit_mappings())
        EXPECT_EQ(mapping.spoken.front(), ' ');
    struct Unit {
        const char* words;
        std::optional<std::string_view> symbol;
    };
    // The lookup takes bare words, in singular or plural and with spaces around them, although the
    // mappings themselves begin with a space.
    for (const auto& [words, symbol] : {Unit{"hour", "h"}, Unit{"kilometer", "km"}, Unit{" second ", "s"},
                                        Unit{"litres", "l"}, Unit{"deci meter", "dm"}, Unit{"widgets", std::nullopt}}) {
        EXPECT_EQ(en::measure::get_unit_symbol(words), symbol) << words;
    }
}

} // namespace lextide::itn
