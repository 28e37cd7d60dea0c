/*
 * Checks the offline configuration: its defaults, the rules of validate, the derived sample counts
 * and the ways to set nested fields. validationError turns the exception of validate into an
 * optional, so that passing and failing rules can share one table. Sample counts rest on 16000
 * samples per second, as 10 s give 160000. Accessors return references into the nested parts,
 * while withSpeakers returns a changed configuration.
 */
#include "Norvox/Diarization/Offline/OfflineDiarizerConfig.hpp"

#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace norvox {
namespace {

using Case = OfflineDiarizationError::Case;

// The error validate() throws, or none.
std::optional<OfflineDiarizationError> validationError(const OfflineDiarizerConfig& config) {
    // Only OfflineDiarizationError is caught; another exception type escapes and fails the calling
    // test.
    try {
        config.validate();
    } catch (const OfflineDiarizationError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(OfflineDiarizerConfigTest, DefaultsValidateAndGiveTenSecondWindowsEveryTwoSeconds) {
    const auto config = OfflineDiarizerConfig::defaultValue();
    EXPECT_FALSE(validationError(config));
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    // The step is 0.2 of the window, so neighbouring windows share 8 of their 10 seconds.
    EXPECT_EQ(config.samplesPerStep(), 32000);
    EXPECT_FALSE(config.exportSettings.embeddingsPath);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);
    EXPECT_EQ(config.embedding.skipStrategy.kind, OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::none);
}

TEST(OfflineDiarizerConfigTest, EachRuleReportsItsValue) {
    struct Rule {
        std::string name;
        std::function<void(OfflineDiarizerConfig&)> change;
        std::optional<Case> errorCase; // none: passes
        std::string description;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Limits are tried on both sides: threshold 2, ratio 1 and batch 32 pass, while 2.000001, 1.5
    // and 33 fail. NaN has to fail too, which a test like `value <= 0 || value > 2` would miss,
    // since comparisons with NaN are false. Windows are judged in samples: 0.00001 s is 0.16
    // samples, less than one, and 1e300 s is 1.6e304, beyond a 64-bit count.
    const std::vector<Rule> rules{
        {"threshold 2", [](auto& c) { c.clusteringThreshold() = 2.0; }, std::nullopt, ""},
        {"threshold 0", [](auto& c) { c.clusteringThreshold() = 0.0; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
        {"threshold -1", [](auto& c) { c.clusteringThreshold() = -1; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got -1.0"},
        {"threshold 2.000001", [](auto& c) { c.clusteringThreshold() = 2.000001; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got 2.000001"},
        {"threshold NaN", [&](auto& c) { c.clusteringThreshold() = nan; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
        {"Fb 0", [](auto& c) { c.Fb() = 0; }, Case::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0.0)"},
        {"step ratio 1", [](auto& c) { c.segmentationStepRatio() = 1.0; }, std::nullopt, ""},
        {"step ratio 1.5", [](auto& c) { c.segmentationStepRatio() = 1.5; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"batch 0", [](auto& c) { c.embeddingBatchSize() = 0; }, Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch 33", [](auto& c) { c.embeddingBatchSize() = 33; }, Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"batch 32", [](auto& c) { c.embeddingBatchSize() = 32; }, std::nullopt, ""},
        {"iterations 0", [](auto& c) { c.maxVBxIterations() = 0; }, Case::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"re-embedding while disabled", [](auto& c) { c.zeroVoteReembed.minDurationSeconds = -0.5; },
         Case::invalidConfiguration,
         "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -0.5"},
        {"offset equal to onset", [](auto& c) { c.speechOffsetThreshold() = c.speechOnsetThreshold() = 0.7f; },
         std::nullopt, ""},
        {"offset above onset", [](auto& c) { c.speechOffsetThreshold() = 0.6f; }, Case::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        {"onset 1.5 before the offset rule",
         [](auto& c) {
             // Both values break a rule, as 2.0 is above the onset too. The onset is checked
             // first, so its message is the one expected.
             c.speechOnsetThreshold() = 1.5f;
             c.speechOffsetThreshold() = 2.0f;
         },
         Case::invalidConfiguration, "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"rules 3 and 7",
         [](auto& c) {
             // Two broken rules with different error cases: the window comes before the batch
             // size, so invalidConfiguration is reported and not invalidBatchSize. Reordering the
             // checks in validate would change what a caller sees.
             c.windowDuration() = -1;
             c.embeddingBatchSize() = 40;
         },
         Case::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -1.0"},
        {"a window under one sample", [](auto& c) { c.windowDuration() = 0.00001; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation window must hold at least one sample, got 0.16"},
        {"a window beyond 64 bits", [](auto& c) { c.windowDuration() = 1e300; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation window of 1.6e+304 samples does not fit a 64-bit sample count"},
    };
    for (const auto& rule : rules) {
        auto config = OfflineDiarizerConfig::defaultValue();
        rule.change(config);
        const auto error = validationError(config);
        // ASSERT rather than EXPECT, because the lines below dereference both optionals; past the
        // `continue` both hold a value.
        ASSERT_EQ(error.has_value(), rule.errorCase.has_value()) << rule.name;
        if (!error) continue;
        EXPECT_EQ(error->errorCase(), *rule.errorCase) << rule.name;
        // The text is compared in full, so the number format counts too: a double 0 reads 0.0, the
        // integer 0 reads 0.
        EXPECT_EQ(error->what(), rule.description) << rule.name;
    }
}

TEST(OfflineDiarizerConfigTest, TheStepIsAtLeastOneSample) {
    auto config = OfflineDiarizerConfig::defaultValue();
    config.segmentationStepRatio() = 1.0;
    EXPECT_EQ(config.samplesPerStep(), 160000);
    // 1e-9 * 160000 = 0.00016 falls short of one sample and is raised to 1, since a step of 0
    // would never move the window on.
    config.segmentationStepRatio() = 1e-9;
    EXPECT_FALSE(validationError(config));
    EXPECT_EQ(config.samplesPerStep(), 1);
    // The window has no such floor: 0.16 samples become 0, and it is validate that turns this
    // configuration down.
    config.windowDuration() = 0.00001;
    EXPECT_EQ(config.samplesPerWindow(), 0);
}

TEST(OfflineDiarizerConfigTest, FlatInitialiserAndAccessorsReachTheNestedFields) {
    // Options that are set must land in their nested fields; those left alone, such as the
    // constraint and the speaker count, keep their defaults.
    OfflineDiarizerConfig::FlatOptions options;
    options.clusteringThreshold = 0.9;
    options.windowDuration = 5;
    options.embeddingBatchSize = 4;
    options.embeddingSkipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.8f);
    options.speechOffsetThreshold = 0.25f;
    options.maxVBxIterations = 7;
    options.embeddingExportPath = "/tmp/out.json";
    auto config = OfflineDiarizerConfig::flat(options);
    EXPECT_EQ(config.clustering.threshold, 0.9);
    EXPECT_EQ(config.segmentation.windowDurationSeconds, 5);
    EXPECT_EQ(config.embedding.batchSize, 4);
    EXPECT_EQ(config.embedding.skipStrategy.threshold, 0.8f);
    EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.25f);
    EXPECT_EQ(config.vbx.maxIterations, 7);
    EXPECT_EQ(config.exportSettings.embeddingsPath, "/tmp/out.json");
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_FALSE(config.clustering.numSpeakers);
    // The accessor returns a reference, so the assignment writes the nested field itself.
    config.minGapDuration() = 0.3;
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.3);
}

TEST(OfflineDiarizerConfigTest, SpeakerCountsReplaceOneAnother) {
    // An exact count clears the range of 2 to 5, so minSpeakers 2 never stays beside numSpeakers
    // 3. The two-argument form clears the exact count in turn, and with two empty optionals no
    // limit is left.
    auto config = OfflineDiarizerConfig::defaultValue().withSpeakers(2, 5);
    EXPECT_EQ(config.clustering.minSpeakers, 2);
    EXPECT_EQ(config.clustering.maxSpeakers, 5);
    const auto exact = config.withSpeakers(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers);
    EXPECT_FALSE(exact.clustering.maxSpeakers);
    const auto cleared = exact.withSpeakers(std::nullopt, std::nullopt);
    EXPECT_FALSE(cleared.clustering.numSpeakers || cleared.clustering.minSpeakers || cleared.clustering.maxSpeakers);
    // The given detail follows the fixed text of its case; noSpeechDetected takes no detail.
    EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
    EXPECT_STREQ(OfflineDiarizationError::exportFailed("x").what(), "Failed to export data: x");
}

} // namespace
} // namespace norvox
