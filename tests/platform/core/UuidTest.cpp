/*
 * Checks that random UUIDs are distinct and print as version 4 in upper case, and that parsing
 * takes only the hyphenated form of 36 characters.
 */
#include "platform/core/Uuid.hpp"

#include <gtest/gtest.h>

#include <set>

using platform::Uuid;

TEST(Uuid, RandomIsCanonicalUpperCaseVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto text = Uuid::random().string();
        // An assertion that ends the test, because fixed positions are indexed next.
        ASSERT_EQ(text.size(), 36u);
        // Position 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the
        // version.
        EXPECT_EQ(text[14], '4');
        // The variant's top two bits are 10, leaving 8, 9, A or B.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
        for (char c : text) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F')) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParseAcceptsCanonicalFormsOnly) {
    auto parsed = Uuid::parse("0123abcd-4567-89ef-0123-456789ABCDEF");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->string(), "0123ABCD-4567-89EF-0123-456789ABCDEF");
    // The second text has the right length but a digit in place of the first hyphen.
    for (const char* bad : {"", "0123abcd45674-89ef-0123-456789ABCDEF", "0123abcd-4567-89ef-0123-456789ABCDEG",
                            "{0123abcd-4567-89ef-0123-456789ABCDEF}", "0123abcd-4567-89ef-0123-456789ABCDE"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}
