/*
 * Checks a reader that turns content into English words by a named kind such as "ordinal" or
 * "date", with an optional format for dates. Content that a rule cannot read mostly comes back as
 * passed in, though the digit and character readings can give an empty string. The tests are
 * tables of readings that go through one shared comparison.
 */
#include "Norvox/TTS/Frontend/English/SayAsInterpreter.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using norvox::SayAsInterpreter::interpret;

namespace {

// Rows name the kind before the content, while interpret takes the content first. A row without a
// format tests the default, which for dates is "mdy".
struct Reading {
    std::string interpretAs;
    std::string content;
    std::string words;
    std::optional<std::string> format = std::nullopt;
};

void expectReadings(const std::vector<Reading>& readings) {
    for (const auto& r : readings) {
        // Rows share this one check, so the message has to name the kind, content and format to
        // show which of them failed.
        EXPECT_EQ(interpret(r.content, r.interpretAs, r.format), r.words)
            << r.interpretAs << " [" << r.content << "]" << (r.format ? " format " + *r.format : "");
    }
}

} // namespace

TEST(SayAsInterpreter, DispatchesOnTheTrimmedLowerCasedKind) {
    expectReadings({
        {" Cardinal ", " 42 ", "forty-two"},
        {"NUMBER", "7", "seven"},
        {"\tordinal", "2", "second"},
        {"shout", "  hi  ", "  hi  "}, // an unknown kind returns the content as passed in
        {"", " x ", " x "},
        {"duration", "1'", "1'"}, // durations are read under "time" only
    });
}

TEST(SayAsInterpreter, CardinalsAndOrdinals) {
    // The point in "3.14" is dropped like the comma in "1,234", which leaves 314. The hyphen in
    // "5-3" is kept, and as that is no number the content comes back. For ordinals only the last
    // word changes form: 120 becomes "one hundred twentieth".
    expectReadings({
        {"cardinal", "1,234", "one thousand two hundred thirty-four"},
        {"cardinal", "3.14", "three hundred fourteen"},
        {"cardinal", "-0", "zero"},
        {"cardinal", "-5", "minus five"},
        {"cardinal", "5-3", "5-3"},
        {"cardinal", "abc", "abc"},
        {"cardinal", "99999999999999999999", "99999999999999999999"}, // beyond 64 bits
        {"cardinal",
         "\u2212"
         "5",
         "five"}, // a minus sign other than "-" is dropped
        {"ordinal", "1st", "first"},
        {"ordinal", "22nd", "twenty-second"},
        {"ordinal", "100", "one hundredth"},
        {"ordinal", "111", "one hundred eleventh"},
        {"ordinal", "112", "one hundred twelfth"},
        {"ordinal", "113", "one hundred thirteenth"},
        {"ordinal", "120", "one hundred twentieth"},
        {"ordinal", "21", "twenty-first"},
        {"ordinal", "43", "forty-third"},
        {"ordinal", "25", "twenty-fifth"},
        {"ordinal", "28", "twenty-eighth"},
        {"ordinal", "29", "twenty-ninth"},
        {"ordinal", "24", "twenty-fourth"},
        {"ordinal", "0", "zeroth"},
        {"ordinal", "-3", "third"},
        {"ordinal", "x", "x"},
    });
}

TEST(SayAsInterpreter, YearsDigitsAndTelephoneNumbers) {
    // Four-digit years are read as two pairs, 1984 as 19 and 84. A second pair below ten gets
    // "oh", and 00 becomes "hundred". 2000 and 2007 are read as plain numbers instead, as are 999
    // and 10000. The digit readings skip everything that is no digit, so "abc" leaves an empty
    // string.
    expectReadings({
        {"year", "1984", "nineteen eighty-four"},
        {"year", "2000", "two thousand"},
        {"year", "2007", "two thousand seven"},
        {"year", "2010", "twenty ten"},
        {"year", "1900", "nineteen hundred"},
        {"year", "1000", "ten hundred"},
        {"year", "1905", "nineteen oh five"},
        {"year", "999", "nine hundred ninety-nine"},
        {"year", "10000", "ten thousand"},
        {"year", "'84", "eighty-four"},
        {"year", " abc ", " abc "}, // untrimmed
        {"digits", "2024", "two zero two four"},
        {"digits", "12a3", "one two three"},
        {"digits", "abc", ""},
        {"telephone", "(555) 123-4567", "five five five one two three four five six seven"},
    });
}

TEST(SayAsInterpreter, DatesByFormat) {
    // The format sets both the order in which the parts are read and the order in which they are
    // spoken, so "ymd" puts the year first. Its case does not matter, and the unknown "qq" is read
    // as "mdy". Slash, point and hyphen all separate parts.
    expectReadings({
        {"date", "12/25/2024", "December twenty-fifth twenty twenty-four"},
        {"date", "12/25", "12/25"},           // "mdy" needs three components
        {"date", "13/01/2024", "13/01/2024"}, // month 13
        {"date", "25.12.2024", "twenty-fifth December twenty twenty-four", "DMY"},
        {"date", "2024-12-25", "twenty twenty-four December twenty-fifth", "ymd"},
        {"date", "12-25", "December twenty-fifth", "md"},
        {"date", "25/12", "twenty-fifth December", "dm"},
        {"date", "7", "July", "m"},
        {"date", "1999", "nineteen ninety-nine", "y"},
        {"date", "45", "forty-fifth", "d"}, // days are not checked against the month
        {"date", "1/2/2024", "January second twenty twenty-four", "qq"},
        {"date", "no digits", "no digits"},
    });
}

TEST(SayAsInterpreter, ClockTimesAndDurations) {
    // A colon marks a clock time, quote marks a duration. Minutes below ten get "oh" on the clock
    // but not in a duration, where 05 is simply five. Zero minutes alone leave nothing to say, so
    // "0'" comes back.
    expectReadings({
        {"time", "3:00", "three o'clock"},
        {"time", "3:05", "three oh five"},
        {"time", "3:45", "three forty-five"},
        {"time", "3:-5", "three minus five"},
        {"time", "12:30 PM", "12:30 PM"}, // the second piece does not parse
        {"time", "5 pm", "5 pm"},
        {"time", "5'30\"", "five minutes thirty seconds"},
        {"time", "1'05\"", "one minute five seconds"},
        {"time", "1\"", "one second"},
        {"time", "1'", "one minute"},
        {"time", "0'", "0'"},
    });
}

TEST(SayAsInterpreter, FractionsAndCharacters) {
    // Denominators 2 and 4 have their own words, and the others use the ordinal, as in "eighths".
    // A space or a plus sign sets off the whole number. Characters are joined by single spaces and
    // an inner space counts as one of them, so "A B" gets three spaces between its letters.
    expectReadings({
        {"fraction", "1/2", "one half"},
        {"fraction", "2/2", "two halves"},
        {"fraction", "1/4", "one quarter"},
        {"fraction", "3/4", "three quarters"},
        {"fraction", "1/3", "one third"},
        {"fraction", "5/8", "five eighths"},
        {"fraction", "0/5", "zero fifths"},
        {"fraction", "1 1/2", "one and one half"},
        {"fraction", "2+3/4", "two and three quarters"},
        {"fraction", "1 / 2", "one half"},
        {"fraction", "1/0", "1/0"},
        {"fraction", "1/2/3", "1/2/3"},
        {"fraction", "-1/2", "minus one halves"},
        {"characters", "ABC", "A B C"},
        {"spell-out", "A B", "A   B"},
        {"characters", "e\u0301!", "e\u0301 !"},
        {"characters", "  ", ""},
    });
}
