/*
 * Pins how written dates, clock times and ranges are turned into spoken English. Rows pair an
 * input with the expected reading, or with declines where the rule must give none, and a loop
 * sends each row through the parse function under test. The date helpers are also called directly,
 * for values that parse itself would not let through. The rules overlap on purpose: a dashed date
 * that the range rule refuses is read by the date rule, so a change in one table often needs a
 * look at the others.
 */
#include "Lextide/src/tn/en/date.hpp"
#include "Lextide/src/tn/en/range.hpp"
#include "Lextide/src/tn/en/time.hpp"

#include "tests/Lextide/Cases.hpp"

#include <gtest/gtest.h>

namespace lextide::tn {

using lextide::testing::Case;
using lextide::testing::declines;

// Slash dates are read month first when the first field can be a month, and day first otherwise:
// "01/05/2020" gives "january fifth", while 13 cannot be a month, so "13/01/2020" gives "the
// thirteenth of january". With 32 in front neither order works and the rule declines. Day-first
// input takes the "the ... of" form.
TEST(WrittenDate, Table) {
    // A bare number counts as a year for 1984 or 2001, but 1000, 1800, 2000 and 2100 decline; the
    // cardinal rule reads "1000" as "one thousand". A decade must end in zero, so "1995s"
    // declines. A quarter must be 1 to 4 and stand before the Q.
    const Case cases[] = {
        {"January 1st, 2020", "january first, twenty twenty"},
        {"January 1st 2020", "january first twenty twenty"},
        {"Jan. 1", "january first"},
        {"SEPT 3", "september third"},
        {"1 Jan 2020", "the first of january twenty twenty"},
        {"5-Jan-2020", "the fifth of january twenty twenty"},
        {"the 5th January", "the fifth of january"},
        {"1st of January", declines},
        {"01/05/2020", "january fifth twenty twenty"},
        {"12/25/2020", "december twenty fifth twenty twenty"},
        {"13/01/2020", "the thirteenth of january twenty twenty"},
        {"25/12/2020", "the twenty fifth of december twenty twenty"},
        {"05/06/20", "may sixth twenty"},
        {"05/06/05", "may sixth zero five"},
        {"32/01/2020", declines},
        {"0/5/2020", declines},
        {"1/2/3", declines},
        {"2020-01-05", "january fifth twenty twenty"},
        {"2020.01.05", "january fifth twenty twenty"},
        {"2020/13/05", declines},
        {"Jan/05/2020", "january fifth twenty twenty"},
        {"Jan/40/2020", declines},
        {"1990s", "nineteen nineties"},
        {"1990 s", "nineteen nineties"},
        {"2000s", "two thousands"},
        {"1900s", "nineteen hundreds"},
        {"2010s", "twenty tens"},
        {"'90s", "nineties"},
        {"90s", "nineties"},
        {"00s", declines},
        {"1995s", declines},
        {"999s", declines},
        {"'s", declines},
        {"3Q 2021", "the third quarter of twenty twenty one"},
        {"1q21", "the first quarter of twenty one"},
        {"5Q 2020", declines},
        {"0Q 2020", declines},
        {"2Q 20201", declines},
        {"Q2 2020", declines},
        {"44 BC", "forty four BC"},
        {"500 BC", "five hundred BC"},
        {"1066 a.d.", "ten sixty six AD"},
        {"2020 A.D.", "twenty twenty AD"},
        {"BC", declines},
        {"44 BCE", declines},
        {"1984", "nineteen eighty four"},
        {"2001", "two thousand one"},
        {"2010", "twenty ten"},
        {"2099", "twenty ninety nine"},
        {"1000", declines},
        {"1800", declines},
        {"2000", declines},
        {"2100", declines},
        // Years and days beyond 32 bits decline.
        {"99999999999 BC", declines},
        {"Jan 99999999999", declines},
    };
    // EXPECT_EQ lets the loop go on after a failure, and the streamed input tells which row
    // failed.
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::date::parse(input), expected) << input;
}

TEST(WrittenDate, Pieces) {
    struct Year {
        std::uint32_t year;
        const char* spoken;
    };
    // A year is split at its last two digits: 1905 is 19 and 05, read "nineteen" and "oh five".
    // The years 2000 and 2005 use "two thousand" instead, and 2100 falls back to "twenty one
    // hundred". The last row is the largest 32-bit value: 4294967295 splits into 42949672 and 95,
    // so the first part needs full number words.
    for (const auto& [year, spoken] :
         {Year{0, "zero"}, Year{7, "seven"}, Year{305, "three oh five"}, Year{350, "three fifty"},
          Year{300, "three hundred"}, Year{1005, "ten oh five"}, Year{1905, "nineteen oh five"},
          Year{1990, "nineteen ninety"}, Year{2000, "two thousand"}, Year{2005, "two thousand five"},
          Year{2024, "twenty twenty four"}, Year{2100, "twenty one hundred"}, Year{2105, "twenty one oh five"},
          Year{3000, "three thousand"},
          Year{4294967295u, "forty two million nine hundred forty nine thousand six hundred "
                            "seventy two ninety five"}}) {
        EXPECT_EQ(en::date::verbalize_year(year), spoken) << year;
    }
    EXPECT_EQ(en::date::parse_day("21st"), 21u);
    // The suffix need not fit the number, but it must be in lower case, as the next check shows.
    EXPECT_EQ(en::date::parse_day("1th"), 1u);
    EXPECT_EQ(en::date::parse_day("1ST"), std::nullopt);
    EXPECT_EQ(en::date::parse_day("0"), std::nullopt);
    // No range check happens here: 32 still gets a word. A day above 31 has to be stopped earlier,
    // as "32/01/2020" is in the table.
    EXPECT_EQ(en::date::ordinal_word(32), "thirty twoth");
    EXPECT_EQ(en::date::month_num_name(13), std::nullopt);
    // A two-digit year with a leading zero keeps it, so 00 is "zero zero" rather than an empty or
    // single "zero". Three digits are no year field.
    EXPECT_EQ(en::date::parse_year_field("00"), "zero zero");
    EXPECT_EQ(en::date::parse_year_field("123"), std::nullopt);
    // Without a year the date words come back unchanged, even with the last argument set.
    EXPECT_EQ(en::date::with_year("may first", std::nullopt, true), "may first");
}

// Zero minutes become "o'clock", unless AM or PM follows: "3:00 pm" is "three PM", but "3:00 utc"
// keeps "o'clock". Minutes from 1 to 9 get "oh", with or without a written zero. A third field
// switches to the long form, where a count of one takes the singular: "1:01:01" is "one hour one
// minute and one second".
TEST(WrittenTime, Table) {
    // Hours stop at 23 and minutes and seconds at 59, even with PM, so "13pm" reads and "24pm"
    // declines. A dot as separator needs AM or PM, since "3.30" alone could be a plain decimal.
    // The row "12:3O" ends in the letter O, not a zero.
    const Case cases[] = {
        {"3:00", "three o'clock"},
        {"3:00 pm", "three PM"},
        {"0:00", "zero o'clock"},
        {"00:15", "zero fifteen"},
        {"07:05", "seven oh five"},
        {"7:5", "seven oh five"},
        {"23:59", "twenty three fifty nine"},
        {"12:00 am", "twelve AM"},
        {"12:00", "twelve o'clock"},
        {"12:30:45", "twelve hours thirty minutes and forty five seconds"},
        {"1:01:01", "one hour one minute and one second"},
        {"0:00:01", "zero hours zero minutes and one second"},
        {"3.30pm", "three thirty PM"},
        {"3.00 pm", "three PM"},
        {"5pm", "five PM"},
        {"13pm", "thirteen PM"},
        {"5 p.m. EST", "five PM EST"},
        {"3:30 p.m. e.s.t", "three thirty PM EST"},
        {"10:30est", "ten thirty EST"},
        {"3:00 utc", "three o'clock UTC"},
        {"24pm", declines},
        {"10:30 e.s.t.", declines},
        {"3.30", declines},
        {"3.30.15 pm", declines},
        {"24:00", declines},
        {"12:60", declines},
        {"12:30:60", declines},
        {"12:", declines},
        {":30", declines},
        {"1:2:3:4", declines},
        {"12:3O", declines},
        {"99999999999:00", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::time::parse(input), expected) << input;
}

// Both sides must make sense together. "1980s-1990s" pairs two decades, but "1980s-1990" mixes a
// decade with a year and declines, as does "$5-10" with one currency sign. Plain small numbers are
// not taken as a range: "5-10" keeps its dash, while a unit, as in "5-10 km", brings in "to".
// After a full year, two digits are read as a short year, so "2000-01" ends in "zero one".
TEST(WrittenRange, Table) {
    const Case cases[] = {
        {"1990-2000", "nineteen ninety to two thousand"},
        {"1990-95", "nineteen ninety to ninety five"},
        {"2000-01", "two thousand to zero one"},
        {"5-10 km", "five to ten kilometers"},
        {"$5-$10", "five dollars to ten dollars"},
        {"3:00-4:30", "three o'clock to four thirty"},
        {"1980s-1990s", "nineteen eighties to nineteen nineties"},
        {"'80s-'90s", "eighties to nineties"},
        {"5-10", "five - ten"},
        {"2+2", "two plus two"},
        {"1920x1080", "one thousand nine hundred and twenty x one thousand eighty"},
        {"mid-1990s", "mid nineteen nineties"},
        {"mid-", declines},
        {"$5-10", declines},
        {"2024-01-15", declines},
        {"-5", declines},
        {"5-", declines},
        {"a+5", declines},
        {"a+5-3", declines},
        {"+5", declines},
        {"3x", declines},
        {"Max-5", declines},
        {"1980s-1990", declines},
        {"2,000,000,000,000,000,000,000-1", declines},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(en::range::parse(input), expected) << input;
}

} // namespace lextide::tn
