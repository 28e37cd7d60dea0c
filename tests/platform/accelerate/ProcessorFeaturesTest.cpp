/*
 * Checks how a named kernel form narrows a set of processor features, and that the process-wide
 * set follows the same rule. The first test limits a full set and captures standard error to see
 * whether a message was written; the second rebuilds the expected set from the environment
 * variable and compares it with the detected one.
 */
#include "platform/accelerate/ProcessorFeatures.hpp"

#include "platform/core/Environment.hpp"
#include "tests/support/StderrCapture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::accelerate {
namespace {

constexpr ProcessorFeatures everything{true, true, true, true, true, true, true};

TEST(ProcessorFeatures, TheKernelFormLimitDropsTheSetsBeyondIt) {
    ProcessorFeatures avx2Only = everything;
    avx2Only.avx512 = avx2Only.avx512Vnni = avx2Only.avx512Vbmi = false;
    struct Case {
        std::optional<std::string_view> form;
        ProcessorFeatures expected;
        bool told; // one line on standard error
    };
    // The match is exact: "AVX2 " with its capitals and trailing blank is as unknown as "avx512".
    // An unknown form limits nothing but is told.
    const Case cases[] = {{std::nullopt, everything, false}, {"", everything, false},      {"avx2", avx2Only, false},
                          {"portable", {}, false},           {"avx512", everything, true}, {"AVX2 ", everything, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form ? std::string(*c.form) : "no form");
        std::string told;
        ProcessorFeatures limited;
        {
            const testsupport::StderrCapture capture;
            limited = everything.limitedTo(c.form);
            told = capture.text();
        }
        EXPECT_EQ(limited, c.expected);
        if (c.told) {
            EXPECT_NE(told.find(ProcessorFeatures::limitVariable), std::string::npos) << told;
            EXPECT_NE(told.find("\"" + std::string(*c.form) + "\""), std::string::npos) << told;
            // The first line break must be the last character, which makes the message exactly one
            // line.
            EXPECT_EQ(told.find('\n'), told.size() - 1) << told;
        } else {
            EXPECT_EQ(told, "");
        }
    }
    // The AVX2 limit never adds what a processor lacks.
    EXPECT_EQ(ProcessorFeatures{}.limitedTo("avx2"), ProcessorFeatures{});
}

TEST(ProcessorFeatures, TheProcessUsesWhatTheProcessorOffersUnderTheVariable) {
    const auto form = Environment::get(ProcessorFeatures::limitVariable);
    const testsupport::StderrCapture quiet; // an unknown value is told again
    const auto expected =
        ProcessorFeatures::offered().limitedTo(form ? std::optional<std::string_view>(*form) : std::nullopt);
    EXPECT_EQ(ProcessorFeatures::detected(), expected);
    // Equal addresses mean that both calls return the same stored object.
    EXPECT_EQ(&ProcessorFeatures::detected(), &ProcessorFeatures::detected()) << "found once";
}

} // namespace
} // namespace platform::accelerate
