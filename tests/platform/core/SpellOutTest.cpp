/*
 * Checks the English spelling of whole numbers and the sharing of one speller between threads. The
 * first test walks a table of values and compares each result with the expected words. The second
 * gives one const object to four threads at once and compares what each thread wrote with its own
 * number.
 */
#include "platform/core/SpellOut.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using platform::SpellOut;

TEST(SpellOut, EnglishWordsFollowTheCldrRules) {
    const SpellOut english;
    struct Case {
        std::int64_t value;
        const char* words;
    };
    for (const auto& c : std::vector<Case>{{0, "zero"},
                                           {7, "seven"},
                                           {21, "twenty-one"},
                                           {105, "one hundred five"},
                                           {1234, "one thousand two hundred thirty-four"},
                                           {-5, "minus five"},
                                           {2'000'000, "two million"},
                                           {1'000'000'000'000'000, "one quadrillion"},
                                           // from 10^18 on the rules write grouped digits
                                           {1'000'000'000'000'000'000, "1,000,000,000,000,000,000"}}) {
        EXPECT_EQ(english.words(c.value), c.words) << c.value;
    }
}

TEST(SpellOut, ConcurrentCallersGetTheirOwnWords) {
    const SpellOut english;
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // The index t is captured by value because the loop goes on changing it while threads run.
        // Each thread then writes only its own element of results, which needs no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                results[t] = *english.words(static_cast<std::int64_t>(t) + 1);
        });
    }
    // The join must come before the comparison, since the threads write into results until they
    // end.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(results, (std::vector<std::string>{"one", "two", "three", "four"}));
}
