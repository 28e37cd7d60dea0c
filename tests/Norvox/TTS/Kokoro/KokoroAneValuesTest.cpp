/*
 * Pins the value types around a Kokoro synthesis without running a model: the names and order of
 * versions and stages, the joining of chunk results, and the compute units given to each stage.
 * Expectations are written as literals, so a changed raw string, bundle name or field order fails
 * here. The compute-unit test overrides the reported system version within a scope, because the
 * default depends on it.
 */
#include "Norvox/TTS/Kokoro/KokoroAneComputeUnits.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneStage.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneSynthesisResult.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneVersion.hpp"
#include "platform/core/OperatingSystemVersion.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using norvox::KokoroAneComputeUnits;
using norvox::KokoroAneStage;
using norvox::KokoroAneStageTimings;
using norvox::KokoroAneSynthesisResult;
using norvox::KokoroAneVersion;
using Units = platform::coreml::MLComputeUnits;

TEST(KokoroAneVersionAndStage, RawValuesMatchExactlyAndCasesKeepTheirOrder) {
    EXPECT_EQ(norvox::kokoroAneVersionFromRawValue("v3"), KokoroAneVersion::v3);
    EXPECT_EQ(norvox::kokoroAneVersionFromRawValue("legacy"), KokoroAneVersion::legacy);
    // Matching is case-sensitive, and an unknown spelling gives nullopt instead of a fallback
    // version.
    EXPECT_EQ(norvox::kokoroAneVersionFromRawValue("V3"), std::nullopt);
    EXPECT_EQ(norvox::kokoroAneStageFromRawValue("Albert"), std::nullopt);

    // The rows stand in the expected order of the stages. Bundle names cannot be derived from the
    // raw values alone, as prosody, noise and tail carry a _v2 suffix.
    const std::vector<std::pair<std::string, std::string>> stages{
        {"albert", "KokoroAlbert.mlmodelc"},       {"postAlbert", "KokoroPostAlbert.mlmodelc"},
        {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody_v2.mlmodelc"},
        {"noise", "KokoroNoise_v2.mlmodelc"},      {"vocoder", "KokoroVocoder.mlmodelc"},
        {"tail", "KokoroTail_v2.mlmodelc"}};
    // Stops the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(norvox::allKokoroAneStages.size(), stages.size());
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const auto stage = norvox::allKokoroAneStages[i];
        EXPECT_EQ(norvox::rawValue(stage), stages[i].first);
        EXPECT_EQ(norvox::bundleName(stage), stages[i].second);
        EXPECT_EQ(norvox::kokoroAneStageFromRawValue(stages[i].first), stage);
    }
    EXPECT_EQ(norvox::rawValue(norvox::allKokoroAneVersions[0]), "legacy");
    EXPECT_EQ(norvox::rawValue(norvox::allKokoroAneVersions[1]), "v3");
}

TEST(KokoroAneSynthesisResult, ConcatenatingJoinsListsSumsCountsAndTimingsAndDropsTexts) {
    // An empty list is valid input. It keeps the 24000 rate and reports no fast path, although
    // "every chunk was fast" would hold trivially.
    const auto empty = KokoroAneSynthesisResult::concatenating({});
    EXPECT_TRUE(empty.samples.empty());
    EXPECT_EQ(empty.sampleRate, 24000);
    EXPECT_FALSE(empty.usedFastVocoder);

    // All fields differ, so a timing added to the wrong field changes a sum; the first must be 1 +
    // 10 = 11.
    const KokoroAneStageTimings first{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const KokoroAneStageTimings second{10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    // Initialised by position: after the sample rate come encoder tokens and acoustic frames,
    // giving 4 + 3 = 7 and 6 + 2 = 8 below. Reordering the struct's fields would shift these
    // values.
    const std::vector<KokoroAneSynthesisResult> chunks{
        {{0.1f, 0.2f}, 24000, 4, 6, {0, 5, 6, 0}, {1, 2, 2, 1}, "one", "ab", first, true},
        {{0.3f}, 24000, 3, 2, {0, 7, 0}, {1, 0, 1}, "two", "c", second, false},
    };
    const auto joined = KokoroAneSynthesisResult::concatenating(chunks);
    EXPECT_EQ(joined.samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    // Each chunk keeps its own boundary zeros, so two stand together at the seam.
    EXPECT_EQ(joined.inputIds, (std::vector<std::int32_t>{0, 5, 6, 0, 0, 7, 0}));
    EXPECT_EQ(joined.predictedDurations, (std::vector<std::int32_t>{1, 2, 2, 1, 1, 0, 1}));
    EXPECT_EQ(joined.encoderTokens, 7);
    EXPECT_EQ(joined.acousticFrames, 8);
    EXPECT_EQ(joined.timings, (KokoroAneStageTimings{11, 22, 33, 44, 55, 66, 77, 88, 99, 110}));
    // The sum of the ten joined fields, 11 * (1 + ... + 10) = 11 * 55.
    EXPECT_DOUBLE_EQ(joined.timings.totalMs(), 605);
    EXPECT_EQ(joined.normalizedText, std::nullopt);
    EXPECT_EQ(joined.phonemes, "");
    EXPECT_FALSE(joined.usedFastVocoder); // true only when every chunk took the fast path

    auto fast = chunks;
    fast[1].usedFastVocoder = true;
    EXPECT_TRUE(KokoroAneSynthesisResult::concatenating(fast).usedFastVocoder);

    KokoroAneSynthesisResult longer;
    longer.samples.resize(36000);
    // 36000 samples at the default rate of 24000 make 1.5 seconds.
    EXPECT_DOUBLE_EQ(longer.durationSeconds(), 1.5);
}

TEST(KokoroAneComputeUnits, DefaultFollowsTheSystemAndPresetsMapAsTabled) {
    {
        // The override lasts until the end of this block, so the next block starts with the real
        // version restored.
        const platform::OperatingSystemVersion::ScopedOverride system({26, 0, 0});
        EXPECT_EQ(KokoroAneComputeUnits::defaultValue(), KokoroAneComputeUnits::aneTailGpu());
        // Shows that the two presets really differ; otherwise the equality above would prove
        // nothing.
        EXPECT_NE(KokoroAneComputeUnits::defaultValue(), KokoroAneComputeUnits::aneTailCpu());
        EXPECT_EQ(KokoroAneComputeUnits::fromPreset(norvox::TtsComputeUnitPreset::defaultPreset),
                  KokoroAneComputeUnits::aneTailGpu());
    }
    {
        const platform::OperatingSystemVersion::ScopedOverride system({27, 0, 0});
        // From major version 26 to 27 the default changes from the GPU tail to the CPU tail, and
        // defaultPreset changes with it.
        EXPECT_EQ(KokoroAneComputeUnits::defaultValue(), KokoroAneComputeUnits::aneTailCpu());
        EXPECT_NE(KokoroAneComputeUnits::defaultValue(), KokoroAneComputeUnits::aneTailGpu());
        EXPECT_EQ(KokoroAneComputeUnits::fromPreset(norvox::TtsComputeUnitPreset::defaultPreset),
                  KokoroAneComputeUnits::aneTailCpu());
    }

    struct Case {
        norvox::TtsComputeUnitPreset preset;
        Units everyStage;
    };
    // These presets are uniform, so every stage must report the same units.
    for (const auto& c : std::vector<Case>{{norvox::TtsComputeUnitPreset::cpuAndGpu, Units::cpuAndGPU},
                                           {norvox::TtsComputeUnitPreset::cpuOnly, Units::cpuOnly},
                                           {norvox::TtsComputeUnitPreset::allAne, Units::cpuAndNeuralEngine}}) {
        const auto units = KokoroAneComputeUnits::fromPreset(c.preset);
        for (const auto stage : norvox::allKokoroAneStages)
            EXPECT_EQ(units.units(stage), c.everyStage) << norvox::rawValue(stage);
    }
    const auto tailGpu = KokoroAneComputeUnits::fromPreset(norvox::TtsComputeUnitPreset::aneTailGpu);
    // Despite the preset's name, noise runs on the GPU as well, while the vocoder stays on the
    // Neural Engine.
    EXPECT_EQ(tailGpu.units(KokoroAneStage::noise), Units::cpuAndGPU);
    EXPECT_EQ(tailGpu.units(KokoroAneStage::tail), Units::cpuAndGPU);
    EXPECT_EQ(tailGpu.units(KokoroAneStage::vocoder), Units::cpuAndNeuralEngine);

    auto onlyTail = KokoroAneComputeUnits::aneTailGpu();
    // Changing a single stage is enough to make two values unequal.
    onlyTail.tail = Units::cpuOnly;
    EXPECT_NE(onlyTail, KokoroAneComputeUnits::aneTailGpu());
}
