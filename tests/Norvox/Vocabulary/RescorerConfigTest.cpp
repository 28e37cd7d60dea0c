/*
 * Checks the rescorer's configuration and construction: how defaults are read from environment
 * switches, how the boost weight depends on a term's token count, how enum cases map to strings,
 * and when creation fails. The default configuration is cached for the life of a process, so the
 * tests of it run in child processes that set the switches first and report back through the exit
 * code. The other tests build their configurations directly and so do not depend on the
 * environment.
 */
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"
#include "platform/core/Environment.hpp"
#include "tests/support/CtcTokenizerFiles.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

namespace norvox {
namespace {

using Config = VocabularyRescorer::Config;
using platform::Environment;

// Each child overrides all of these, named or not, so that a value set in the developer's own
// shell cannot change the result. A switch missing from this list would be inherited.
const char* const switches[] = {"NRVX_CBW_TAPER_PIVOT", "NRVX_CBW_TAPER_EXP", "NRVX_SPOTTER_MIN_SIM",
                                "NRVX_SPOTTER_MIN_SIM_MULTI", "NRVX_SPOTTER_RESCUE"};

// Runs `check` in a fresh copy of this test program (the default configuration is fixed at its
// first use in a process) with the switches set as given, and expects it to hold.
void expectInFreshProcess(const std::map<std::string, std::string>& values, bool (*check)()) {
    // The threadsafe style starts the test program again for the child. A plain fork would inherit
    // a default configuration that the parent had already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the exit code comes back from the child, so a check returns a bool instead of using
    // expectations of its own.
    EXPECT_EXIT(
        {
            std::vector<std::unique_ptr<Environment::ScopedOverride>> set;
            for (const char* name : switches) {
                const auto it = values.find(name);
                // A switch absent from the map is overridden with no value. The vector keeps the
                // overrides alive while the check runs.
                set.push_back(std::make_unique<Environment::ScopedOverride>(
                    name, it == values.end() ? std::nullopt : std::optional(it->second)));
            }
            std::exit(check() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VocabularyRescorerConfigDeathTest, DefaultIsReadFromTheEnvironmentOnce) {
    expectInFreshProcess({}, [] {
        const auto first = Config::defaultValue();
        // The first call has already fixed the pivot at 1, so an override of 5 made afterwards
        // must not show.
        Environment::ScopedOverride later("NRVX_CBW_TAPER_PIVOT", "5");
        return first == Config{true, 3, 1, 2.0f, 0.0f, 0.0f, true} &&
               Config::defaultValue().shortTermCbwTaperPivot == 1;
    });
    // A leading plus sign is accepted, so the pivot becomes 4, while the unreadable exponent falls
    // back to 2.0.
    expectInFreshProcess({{"NRVX_SPOTTER_RESCUE", "off"},
                          {"NRVX_CBW_TAPER_PIVOT", "+4"},
                          {"NRVX_SPOTTER_MIN_SIM_MULTI", "0.5"},
                          {"NRVX_CBW_TAPER_EXP", "bad"}},
                         [] { return Config::defaultValue() == Config{true, 3, 4, 2.0f, 0.0f, 0.5f, false}; });
    // A word that is neither on nor off leaves the default, which is on.
    expectInFreshProcess({{"NRVX_SPOTTER_RESCUE", "maybe"}},
                         [] { return Config::defaultValue().spotterRescueEnabled; });
}

TEST(VocabularyRescorerConfig, AdaptiveWeightTapersShortTermsAndRaisesLongOnes) {
    const Config defaults;
    const Config tapered{true, 3, 4, 2.0f, 0.0f, 0.0f, true};
    const Config fixed{false, 3, 4, 2.0f, 0.0f, 0.0f, true};
    const Config pivotThree{true, 3, 3, 2.0f, 0.0f, 0.0f, true};
    struct Case {
        const Config* config;
        std::int64_t tokens;
        float weight;
    };
    // Below the pivot the weight is base * (tokens / pivot)^exponent, so 3 tokens with pivot 4
    // give 3 * 0.75^2 = 1.6875. From the pivot on it is base * (1 + 0.3 * log2(tokens / 3)), never
    // below the base here, so 6 tokens give 3.9. A count of 0 is weighed as 1, hence 3 / 16 =
    // 0.1875. With the adaptive flag off the base comes back for any count.
    for (const auto& c : std::vector<Case>{
             {&defaults, 1, 3.0f},
             {&defaults, 3, 3.0f},
             {&defaults, 6, 3.9f},
             {&defaults, 24, 5.7f},
             {&tapered, 0, 0.1875f},
             {&tapered, 3, 1.6875f},
             {&tapered, 4, 3.0f * (1.0f + 0.3f * std::log2(4.0f / 3.0f))},
             {&pivotThree, 1, 3.0f / 9.0f},
             {&pivotThree, 2, 3.0f * 4.0f / 9.0f},
             {&fixed, 0, 3.0f},
             {&fixed, -5, 3.0f},
             {&fixed, 24, 3.0f},
         }) {
        SCOPED_TRACE(std::to_string(c.tokens));
        EXPECT_NEAR(c.config->adaptiveCbw(3.0f, c.tokens), c.weight, 1e-5);
    }
    // The same case as a literal number, so the formula in the table is not the only witness.
    EXPECT_NEAR(tapered.adaptiveCbw(3.0f, 4), 3.3735f, 1e-4);
}

TEST(VocabularyRescorerConfig, RecordsNameTheirCasesExactly) {
    EXPECT_EQ(candidateOriginFromRawValue("spotterRescue"), CandidateOrigin::spotterRescue);
    EXPECT_FALSE(candidateOriginFromRawValue("SpotterRescue"));
    EXPECT_FALSE(legacyApplicationOutcomeFromRawValue(""));
    EXPECT_EQ(legacyApplicationOutcomeFromRawValue("supersededByOverlap"),
              LegacyApplicationOutcome::supersededByOverlap);
    EXPECT_EQ(rawValue(CandidateOrigin::termCentricMultiWord), "termCentricMultiWord");
    EXPECT_EQ(rawValue(LegacyApplicationOutcome::rejectedByComparison), "rejectedByComparison");
}

TEST(VocabularyRescorerConfig, CreateNeedsTheTokenizerOfTheModelFolder) {
    testsupport::TempHome home;
    testsupport::TempDir folder;
    const CtcKeywordSpotter spotter(CtcModels{}, 34);
    try {
        // The folder is still empty here, so creation must throw. FAIL is reached only if it does
        // not.
        VocabularyRescorer::create(spotter, {}, Config{}, folder.path());
        FAIL();
    } catch (const CtcTokenizerError& error) {
        EXPECT_EQ(error.errorCase(), CtcTokenizerError::Case::tokenizerNotFound);
    }
    testsupport::ctc::writeTokenizerJson(folder.path());
    const auto made = VocabularyRescorer::create(spotter, {}, Config{}, folder.path());
    EXPECT_TRUE(made.ctcTokenizer());
    EXPECT_FALSE(made.options().useBKTree);
    EXPECT_FALSE(made.options().debugMode);
    EXPECT_FALSE(made.options().bkTree);
    EXPECT_EQ(made.options().bkTreeMaxDistance, 3);
    // Without a folder, the default one.
    testsupport::ctc::writeTokenizerJson(CtcTokenizer::getCtcModelDirectory());
    EXPECT_TRUE(VocabularyRescorer::create(spotter, {}, Config{}).ctcTokenizer());
}

} // namespace
} // namespace norvox
