/*
 * Checks the tuning values that context biasing derives from the vocabulary size and from
 * environment variables, and the number parsers in decimaltext. The environment tests install a
 * ScopedOverride for one variable and then call the matching accessor. The accessor takes no
 * argument, so the override has to be alive while the call is made.
 */
#include "Norvox/Vocabulary/ContextBiasingConstants.hpp"
#include "Norvox/Vocabulary/DecimalText.hpp"
#include "platform/core/Environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace norvox {
namespace {

using Constants = ContextBiasingConstants;
using platform::Environment;

TEST(ContextBiasingConstants, SizeSettingsStepUpAboveTenAndAHundredTerms) {
    struct Case {
        std::int64_t size;
        float minSimilarity;
    };
    // The steps lie just above 10 and 100: size 10 still gets 0.50, 11 gets 0.55, 101 gets 0.60.
    // Zero and negative sizes fall into the lowest step.
    for (const auto& c :
         {Case{10, 0.50f}, Case{11, 0.55f}, Case{100, 0.55f}, Case{101, 0.60f}, Case{0, 0.50f}, Case{-5, 0.50f}}) {
        SCOPED_TRACE(c.size);
        const auto config = Constants::rescorerConfig(c.size);
        EXPECT_FLOAT_EQ(config.minSimilarity, c.minSimilarity);
        EXPECT_FLOAT_EQ(config.cbw, 4.5f);
    }
}

TEST(ContextBiasingConstants, TaperPivotIsAWholeSignedInteger) {
    struct Case {
        std::optional<std::string> value;
        std::int64_t expected;
    };
    // The fallback is 1, and blanks around the number or a fraction are enough to cause it. Twenty
    // nines overflow 64 bits and also fall back instead of clamping, while the smallest int64
    // still parses.
    for (const auto& c :
         {Case{"+3", 3}, Case{"-2", -2}, Case{"0", 0}, Case{" 3", 1}, Case{"3 ", 1}, Case{"3.0", 1}, Case{"+", 1},
          Case{"", 1}, Case{"0x10", 1}, Case{"+-3", 1}, Case{"99999999999999999999", 1},
          Case{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}, Case{std::nullopt, 1}}) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        Environment::ScopedOverride pivot("NRVX_CBW_TAPER_PIVOT", c.value);
        EXPECT_EQ(Constants::defaultShortTermCbwTaperPivot(), c.expected);
    }
}

TEST(ContextBiasingConstants, TaperExponentIsAWholeCLocaleFloat) {
    struct Case {
        std::string value;
        float expected;
    };
    // Text that does not parse to its end yields 2.0. The hexadecimal form is accepted: 0x1p-1 is
    // 1 times 2 to the power -1, so 0.5.
    for (const auto& c :
         {Case{"1.5", 1.5f}, Case{"1e0", 1.0f}, Case{"-0.25", -0.25f}, Case{"0x1p-1", 0.5f}, Case{" 1.5", 2.0f},
          Case{"1.5x", 2.0f}, Case{"1,5", 2.0f}, Case{"", 2.0f}, Case{"\t1", 2.0f}}) {
        SCOPED_TRACE(c.value);
        Environment::ScopedOverride exponent("NRVX_CBW_TAPER_EXP", c.value);
        EXPECT_FLOAT_EQ(Constants::defaultShortTermCbwTaperExponent(), c.expected);
    }
    Environment::ScopedOverride infinite("NRVX_CBW_TAPER_EXP", "Infinity");
    EXPECT_TRUE(std::isinf(Constants::defaultShortTermCbwTaperExponent()));
}

TEST(ContextBiasingConstants, RescueSwitchKnowsFourWordsEachWay) {
    struct Case {
        std::string value;
        bool expected;
    };
    // Case is ignored, but unknown text leaves the switch on, so " off" with its leading space
    // does not turn it off.
    for (const auto& c :
         {Case{"ON", true}, Case{"Yes", true}, Case{"1", true}, Case{"Off", false}, Case{"0", false},
          Case{"FALSE", false}, Case{"2", true}, Case{"enabled", true}, Case{"", true}, Case{" off", true}}) {
        SCOPED_TRACE(c.value);
        Environment::ScopedOverride rescue("NRVX_SPOTTER_RESCUE", c.value);
        EXPECT_EQ(Constants::defaultSpotterRescueEnabled(), c.expected);
    }
}

TEST(ContextBiasingConstants, SwitchesAreReadAtEveryAccess) {
    Environment::ScopedOverride first("NRVX_SPOTTER_MIN_SIM", "0.25");
    EXPECT_FLOAT_EQ(Constants::defaultSpotterRescueMinSimilarity(), 0.25f);
    // Stacked on the first override, so a value cached by the earlier call would show up here as
    // 0.25.
    Environment::ScopedOverride second("NRVX_SPOTTER_MIN_SIM", "0.75");
    EXPECT_FLOAT_EQ(Constants::defaultSpotterRescueMinSimilarity(), 0.75f);
    Environment::ScopedOverride multi("NRVX_SPOTTER_MIN_SIM_MULTI", std::nullopt);
    EXPECT_FLOAT_EQ(Constants::defaultSpotterRescueMultiWordMinSimilarity(), 0.0f);
}

TEST(DecimalText, FloatsRefuseAnEmbeddedNul) {
    // The explicit length keeps the NUL inside the string; without it the text would be just "1"
    // and would parse.
    EXPECT_FALSE(decimaltext::parseFloat(std::string("1\0", 2)).has_value());
    EXPECT_FALSE(decimaltext::parseInteger(std::string("1\0", 2)).has_value());
}

} // namespace
} // namespace norvox
