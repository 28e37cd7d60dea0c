/*
 * Tests how written telephone numbers, serials, web and mail addresses and street addresses are
 * read out as English words. The first three parsers are called directly. Street addresses go
 * through the sentence driver, which shows the rule working on whole text, and then straight to
 * the parser for input it must refuse.
 */
#include "Lextide/src/lib/tn_driver.hpp"
#include "Lextide/src/tn/en/address.hpp"
#include "Lextide/src/tn/en/electronic.hpp"
#include "Lextide/src/tn/en/serial.hpp"
#include "Lextide/src/tn/en/telephone.hpp"

#include "tests/Lextide/Cases.hpp"

#include <gtest/gtest.h>

namespace lextide::tn {

using lextide::testing::Case;
using lextide::testing::declines;

TEST(WrittenTelephone, Table) {
    // Digits are read one by one, with a comma for the pause between groups. Only numbers with a
    // word in capitals after 800 read it as "eight hundred"; there "1-800-Help" declines and a
    // hyphen between words becomes a space. Ten digits without any separator are not taken for a
    // telephone number.
    const Case cases[] = {
        {"(555) 123-4567", "five five five, one two three, four five six seven"},
        {"555-123-4567", "five five five, one two three, four five six seven"},
        {"+1 (555) 123-4567", "plus one, five five five, one two three, four five six seven"},
        {"+44 20 7946 0958", "plus four four, two zero, seven nine four six, zero nine five eight"},
        {"555-1234 567", "five five five, one two three four, five six seven"},
        {"1-800-HELP", "one, eight hundred, HELP"},
        {"1-800-CALL-NOW", "one, eight hundred, CALL NOW"},
        {"1-800-HELP-2", "one, eight hundred, HELP two"},
        {"5551234567", declines},
        {"555-123", declines},
        {"555-123-4567 x12", declines},
        {"1-800-Help", declines},
        {"99999999999999999999-800-HELP", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::telephone::parse(input), expected) << input;
    // The plus sign is not part of the groups, so the "plus" in the reading has to be taken from
    // the text itself.
    EXPECT_EQ(en::telephone::split_phone_groups("+1 (555) 123-4567"),
              (std::vector<std::string>{"1", "555", "123", "4567"}));
}

TEST(WrittenSerial, Table) {
    // A short run of digits is read as a number, as in AB12, but a leading zero, as in 0123, or a
    // long run such as 12345 is spelled out. Of four digits after a letter, 5000 is a number and
    // 5012 is spelled. A slash before one letter reads "per", while 9/AB keeps its slash. The last
    // row declines because twenty nines exceed 64 bits.
    const Case cases[] = {
        {"AB12-34", "AB twelve-thirty four"},
        {"AB-123", "AB-one hundred twenty three"},
        {"AB-0123", "AB-zero one two three"},
        {"A3", "A three"},
        {"B12", "B twelve"},
        {"AB12", "AB twelve"},
        {"X5000", "X five thousand"},
        {"X5012", "X five zero one two"},
        {"#1", "hash one"},
        {"A&B1", "A and B one"},
        {"007", "zero zero seven"},
        {"12345", "one two three four five"},
        {"100/h", "one hundred per H"},
        {"9/A", "nine per A"},
        {"9/AB", "nine/AB"},
        {"A1", declines},
        {"ABC2", declines},
        {"F0", declines},
        {"ABC", declines},
        {"AB 12", declines},
        {"99999999999999999999/h", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::serial::parse(input), expected) << input;
}

// Four dotted groups of digits are spelled without a range check, so 999 passes and 010 keeps its
// zero, whereas 1.2.3 and 3.14 decline. Words around a slash must be letters only, and "and/or" is
// refused in either case.
TEST(WrittenAddress, Table) {
    const Case cases[] = {
        {"192.168.0.1", "one nine two dot one six eight dot zero dot one"},
        {"999.999.999.999", "nine nine nine dot nine nine nine dot nine nine nine dot nine nine nine"},
        {"010.1.1.1", "zero one zero dot one dot one dot one"},
        {"photo.jpg", "photo dot jpeg"},
        {"readme.md", "readme dot md"},
        {"node.js", "node dot js"},
        {"example.de", "example dot DE"},
        {"example.xyz", "example dot xyz"},
        {"nvidia.com", "nvidia dot com"},
        {"Yes/No", "yes slash no"},
        {"TCP/IP", "tcp slash ip"},
        {"A/B", "a slash b"},
        {"a1/b2", declines},
        {"and/or", declines},
        {"AND/OR", declines},
        {"https://www.example.com/index.html", "HTTPS colon slash slash WWW dot example dot com slash index dot HTML"},
        {"http://example.com:8080/", "HTTP colon slash slash example dot com colon eight zero eight zero slash"},
        {"file:///home/me/notes", "file colon slash slash slash home slash me slash notes"},
        {"www.nvidia.com/drivesim", "WWW dot NVIDIA dot com slash drive sim"},
        {"nvidia.com/drivesim", "nvidia dot com slash drivesim"},
        {"john.smith@example.io", "john dot smith at example dot io"},
        {"john.smith@example.xyz", "john dot smith at example dot XYZ"},
        {"me@en-us.example.org", "me at en dash US dot example dot org"},
        {"example.com/", "example dot com slash "},
        {"a@b@c.com", declines},
        {"a.@.b", declines},
        {"a..b@example.com", declines},
        {"x.\u00E9.com", declines},
        {"@example.com", declines},
        {"me@", declines},
        {"example.", declines},
        {"#tag.com", declines},
        {"a.com b.com", declines},
        {"1.2.3", declines},
        {"3.14", declines},
        {"e.g", declines},
        {"https", declines},
        {"\u00E9t\u00E9.com", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::electronic::parse(input), expected) << input;
    EXPECT_EQ(en::electronic::render_label("search?q=1", false, false), "search q one");
    // The flag that is true here turns on the recasing and splitting of known names.
    EXPECT_EQ(en::electronic::case_word("nvidiadeveloper", true, false), "NVIDIA developer");
    EXPECT_TRUE(en::electronic::is_bare_domain("readme.md"));
    // A title run together with a name has the shape of a domain, but must not be read as one.
    EXPECT_FALSE(en::electronic::is_bare_domain("Mr.Smith"));
}

TEST(WrittenStreetAddress, ThroughTheSentenceDriver) {
    struct Row {
        const char* text;
        const char* spoken;
    };
    for (const auto& [text, spoken] : {
             // House numbers are read in pairs: 350 as three fifty, 1905 as nineteen zero five,
             // but 1600 as sixteen hundred. The five ZIP digits are spelled and the state is
             // written out, yet with a ZIP+4 both stay as written. A direction must be a capital
             // letter, so "n" is kept, while the street type is also accepted as "ST".
             Row{"123 Main St, Springfield, IL 62704",
                 "one twenty three Main Street, Springfield, Illinois six two seven zero four"},
             Row{"350 5th Ave, New York, NY 10118",
                 "three fifty fifth Avenue, New York, New York one zero one one eight"},
             Row{"1600 Pennsylvania Ave", "sixteen hundred Pennsylvania Avenue"},
             Row{"123 n Main St", "one twenty three n Main Street"},
             Row{"123 N Main St", "one twenty three North Main Street"},
             Row{"123 Main ST", "one twenty three Main Street"},
             Row{"12 Main St, Apt 4, Springfield", "twelve Main Street, Apt 4, Springfield"},
             Row{"1905 Elm Rd, Washington, DC 20001-1234", "nineteen zero five Elm Road, Washington, DC 20001-1234"},
             Row{"0 Main St", "zero Main Street"},
         }) {
        // A limit of 16 leaves room for street, city, state and ZIP in a single span; a shorter
        // span would hide the later parts from the address rule.
        EXPECT_EQ(lextide::tn_normalize_sentence_with_max_span(text, 16), spoken) << text;
    }
    // The parser is asked directly because the driver returns a sentence in any case, which would
    // not show that this rule declined. 4294967296 is 2^32, one more than the largest house number
    // that can be read.
    const Case declined[] = {
        {"1600 Pennsylvania Ave NW", declines},
        {"123 Main Street", declines},
        {"123 Main St.", declines},
        {"12 Main, St", declines},
        {"12B Main St", declines},
        {"+12 Main St", declines},
        {"4294967296 Main St", declines},
        {"123", declines},
        {"123 N", declines},
    };
    for (const auto& [input, expected] : declined)
        EXPECT_EQ(en::address::parse(input), expected) << input;
    // The last two digits are split off and the rest is read as one number: 4294967295 becomes
    // 42949672 and 95, just as 350 becomes 3 and 50.
    EXPECT_EQ(en::address::read_house_number("4294967295"),
              "forty two million nine hundred forty nine thousand six hundred seventy two ninety five");
}

} // namespace lextide::tn
