/*
 * Checks that guardCallback keeps an exception from leaving a callback, logs it as a fault and
 * returns the given fallback instead. A throwing comparator under qsort covers the trip through a
 * C library, and direct calls cover bodies with and without a result. LogCapture holds the entries
 * that the checks read.
 */
#include "platform/log/CallbackGuard.hpp"

#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace {

// A comparator as a C library calls it; every comparison with 3 throws.
int compareOrThrow(const void* a, const void* b) noexcept {
    // The fallback 0 tells qsort that the two are equal, so sorting goes on. An exception that got
    // past the guard would end the program here, because the function is noexcept.
    return platform::log::guardCallback("test comparator", 0, [&] {
        const int left = *static_cast<const int*>(a);
        const int right = *static_cast<const int*>(b);
        if (left == 3 || right == 3) throw std::runtime_error("three is not comparable");
        return (left > right) - (left < right);
    });
}

} // namespace

TEST(CallbackGuard, AnExceptionStopsAtTheCallbackIsLoggedAndGivesTheFallback) {
    testsupport::LogCapture log;
    int values[] = {5, 3, 1, 4};
    std::qsort(values, 4, sizeof(int), compareOrThrow); // returns normally through the C library
    const auto entries = log.entries();
    // How often 3 is compared depends on the sorting algorithm, so the checks look at the first
    // entry and not at the number.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].type, platform::log::LogType::fault);
    EXPECT_EQ(entries[0].message, "Stopped an exception at the edge of the test comparator: three is not comparable");

    log.clear();
    EXPECT_EQ(platform::log::guardCallback("test callback", -1, [] { return 7; }), 7);
    // An int has no what(), so the log can only report an unknown type.
    EXPECT_EQ(platform::log::guardCallback("test callback", -1, []() -> int { throw 42; }), -1);
    bool ran = false;
    platform::log::guardCallback("void callback", [&] {
        ran = true;
        throw std::logic_error("late");
    });
    EXPECT_TRUE(ran);
    // The two are the thrown 42 and the logic_error; the call that returned 7 logs nothing.
    EXPECT_EQ(log.messagesContaining("Stopped an exception at the edge of the ").size(), 2u);
    EXPECT_TRUE(log.contains("test callback: an exception of unknown type"));
    EXPECT_TRUE(log.contains("void callback: late"));
    static_assert(noexcept(platform::log::guardCallback("c", 0, [] { return 1; })));
    static_assert(noexcept(platform::log::guardCallback("c", [] {})));
}
