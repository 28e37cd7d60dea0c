/*
 * Exercises the table that maps spoken forms to written ones. Adding, looking up and removing must
 * all normalise the spoken form alike, or a stored rule could not be found again; the last test
 * runs the operations from several threads on one table.
 */
#include "Lextide/src/custom_rules/CustomRuleTable.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using lextide::custom_rules::CustomRuleTable;

TEST(CustomRules, SpokenFormsCompareLowerCasedAndTrimmed) {
    CustomRuleTable table;
    table.add("Gee Pee You", "GPU");
    table.add("gee pee you", "G.P.U.");
    EXPECT_EQ(table.count(), 1u);
    EXPECT_EQ(table.lookup("  GEE PEE YOU "), "G.P.U.");
    EXPECT_EQ(table.lookup("gee pee"), std::nullopt);

    // A spoken form given with white space around it is stored trimmed, so it can match.
    table.add(" see pee you ", " CPU ");
    // Only the spoken form is trimmed; the written form comes back with its spaces.
    EXPECT_EQ(table.lookup("see pee you"), " CPU ");
    EXPECT_EQ(table.count(), 2u);

    EXPECT_TRUE(table.remove("GEE PEE YOU"));
    EXPECT_FALSE(table.remove("GEE PEE YOU"));
    EXPECT_TRUE(table.remove("see pee you "));
    EXPECT_EQ(table.count(), 0u);
    table.clear();
    EXPECT_EQ(table.count(), 0u);
}

TEST(CustomRules, ReplacingKeepsThePlaceOfTheRule) {
    CustomRuleTable table;
    table.add("one", "1");
    table.add("two", "2");
    table.add("ONE", "I");
    EXPECT_EQ(table.count(), 2u);
    EXPECT_EQ(table.lookup("one"), "I");
    table.add("", "empty");
    // A blank lookup trims to the empty string and so finds the rule stored under "".
    EXPECT_EQ(table.lookup("   "), "empty");
}

TEST(CustomRules, ParallelChangesAndLookups) {
    CustomRuleTable table;
    std::vector<std::thread> threads;
    threads.reserve(3);
    for (int writer = 0; writer < 3; ++writer) {
        threads.emplace_back([&table, writer] {
            for (int i = 0; i < 300; ++i) {
                // The writer's number keeps the keys of the threads apart, so the final count does
                // not depend on their interleaving.
                const auto spoken = "word " + std::to_string(writer) + " " + std::to_string(i);
                table.add(spoken, std::to_string(i));
                if (i % 3 == 0) table.remove(spoken);
            }
        });
    }
    for (int reader = 0; reader < 3; ++reader) {
        threads.emplace_back([&table] {
            for (int i = 0; i < 300; ++i) {
                // A reader may come before the add or after the remove, so a miss is fine; a hit
                // must carry the matching value.
                auto found = table.lookup("WORD 0 " + std::to_string(i));
                if (found) {
                    EXPECT_EQ(*found, std::to_string(i));
                }
                (void)table.count();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Each writer removes the 100 multiples of 3 among its 300 rules, leaving 200.
    EXPECT_EQ(table.count(), 3u * 200u);
}
