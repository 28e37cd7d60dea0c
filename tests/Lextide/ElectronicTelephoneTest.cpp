/*
 * Runs tables of spoken English through the electronic and telephone parsers and compares the
 * whole result, so text around an address or number is checked as well as the converted part. Rows
 * marked `declines` pin the opposite: input that looks close but must not be rewritten. The
 * helpers for domain parts, digit runs and abbreviations are also called directly, where a table
 * row would hide which step went wrong. The calls share no state, so rows can be added in any
 * order.
 */
#include "Lextide/src/itn/en/electronic.hpp"
#include "Lextide/src/itn/en/telephone.hpp"

#include "tests/Lextide/Cases.hpp"

#include <gtest/gtest.h>

namespace lextide::itn {

using lextide::testing::Case;
using lextide::testing::declines;

// Letter case is carried over from the input, and single letters join up into one name. Digit
// words become digits in a mailbox ("o two at" gives "02@") but stay letters in a bare domain ("g
// two dot com" gives "gtwo.com").
TEST(SpokenAddress, Table) {
    const Case cases[] = {
        {"john dot smith at example dot com", "john.smith@example.com"},
        {"John Smith at Example dot com", "JohnSmith@Example.com"},
        {"user one two three at example dot com", "user123@example.com"},
        {"john underscore smith at mail dot example dot org", "john_smith@mail.example.org"},
        {"john at example dot com is my address", "john@example.com is my address"},
        {"j smith at example dot com", "jsmith@example.com"},
        {"mr. smith at example dot com", "mr. smith@example.com"},
        {"o two at example dot com", "02@example.com"},
        {"john at g mail dot com", "john@gmail.com"},
        {"h t t p s colon slash slash example dot com slash about", "https://example.com/about"},
        {"http colon slash slash example dot com", "http://example.com"},
        {"w w w dot example dot com", "www.example.com"},
        {"www dot example dot com", "www.example.com"},
        {"a b c dot com", "abc.com"},
        {"o dot com", "o.com"},
        {"g two dot com", "gtwo.com"},
        {"my hyphen site dot org", "my-site.org"},
        {"two dot zero", "2.0"},
        {"the dot com era", declines},
        {"dot com", declines},
        {"hello world", declines},
        // Lower-casing "İ" lengthens it; the mailbox and the domain still split at " at ".
        {"\u0130lker dot smith at example dot com", "\u0130lker.smith@example.com"},
        {"h t t p s colon slash slash \u0130 dot com", "https://\u0130 dot com"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::electronic::parse(input), expected) << input;
}

// Words run together up to the end of the domain, and what follows keeps its spaces: "site dot com
// ! ok" gives "site.com ! ok". A name without a dot is still joined, and empty text stays empty.
TEST(SpokenAddress, DomainParts) {
    EXPECT_EQ(en::electronic::parse_domain_part_with_case("G Mail dot com"), "gMail.com");
    EXPECT_EQ(en::electronic::parse_domain_part_with_case("my site"), "mysite");
    EXPECT_EQ(en::electronic::parse_domain_part_with_case("site dot com ! ok"), "site.com ! ok");
    EXPECT_EQ(en::electronic::parse_domain_part_with_case(""), "");
}

// Grouping depends on the number of digits: seven split 3-4, ten split 3-3-4, and a leading "plus"
// takes the country code off first. Twelve digits without "plus" split 3-4-1-4. A nine-digit SSN
// splits 3-2-4, and a tenth digit is dropped.
TEST(SpokenTelephone, Table) {
    const Case cases[] = {
        {"five five five one two three four", "555-1234"},
        {"my number is five five five one two three four", "555-1234"},
        {"five five five o one two three", "555-0123"},
        {"nine one one", "911"},
        {"call nine one one", "911"},
        {"plus four four two zero seven nine four six zero nine five eight", "+44 207-946-0958"},
        {"plus forty four two zero seven nine four six zero nine five eight", "+44 207-946-0958"},
        {"one eight zero zero five five five one two one two", "1 800-555-1212"},
        {"one eight hundred five five five one two one two", declines},
        {"four four one two three four five six seven eight nine zero", "441 2345 6 7890"},
        {"five five five one two three four five six seven", "555-123-4567"},
        {"one nine two dot one six eight dot zero dot one", "192.168.0.1"},
        {"ten dot zero dot zero dot one", "10.0.0.1"},
        {"one two dot three", "12.3"},
        {"one dot x", declines},
        {"one dot", declines},
        {"my ssn is one two three four five six seven eight nine", "my ssn is 123-45-6789"},
        {"SSN one two three four five six seven eight nine", "SSN is 123-45-6789"},
        {"my SSN is one two three four five six seven eight nine zero", "my SSN is 123-45-6789"},
        {"ssn one two three", declines},
        {"r t x forty ninety", "RTX 4090"},
        {"g t x ten eighty", "GTX 1080"},
        {"a b c one two three", "abc 123"},
        {"x two", "x2"},
        {"one a two b", "1a2b"},
        {"the r t x forty ninety", "the RTX 4090"},
        {"double oh seven", "007"},
        {"triple nine", "999"},
        {"double", declines},
        {"one two", declines},
        {"plus seven", declines},
        {"five five five, one two three four", declines},
        {"three point one four", declines},
        {"hello there", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::telephone::parse(input), expected) << input;
}

TEST(SpokenTelephone, DigitSequences) {
    using en::telephone::parse_digit_sequence_with_double;
    // The multiplier repeats the whole number word that follows, so "10" is written twice.
    EXPECT_EQ(parse_digit_sequence_with_double("double ten"), "1010");
    EXPECT_EQ(parse_digit_sequence_with_double("triple five"), "555");
    EXPECT_EQ(parse_digit_sequence_with_double("twenty one"), "21");
    // Text without digit words gives no value, which is distinct from an empty string.
    EXPECT_EQ(parse_digit_sequence_with_double("hello"), std::nullopt);
    // A long run of spoken digits stays a digit string, however long.
    std::string many;
    // Sixty digits fit no 64-bit integer, so a parser that summed them into one would fail here.
    for (int i = 0; i < 60; ++i)
        many += "nine ";
    EXPECT_EQ(parse_digit_sequence_with_double(many), std::string(60, '9'));
    // Known abbreviations go to upper case, as "r t x" does in the table, while "abc" stays as
    // spoken.
    EXPECT_EQ(en::telephone::should_uppercase_abbrev("hdmi"), true);
    EXPECT_EQ(en::telephone::should_uppercase_abbrev("abc"), false);
}

} // namespace lextide::itn
