/*
 * Checks how optional compute unit choices turn into concrete ones. A field that is set wins in
 * every placement, while an absent field falls back to a default that may depend on the placement.
 * Equality compares the choices as stored, before resolving, so two values can differ and still
 * resolve alike.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsComputeUnits.hpp"

#include <gtest/gtest.h>

using norvox::PocketTtsComputeUnits;
using norvox::PocketTtsModelPlacement;
using platform::coreml::MLComputeUnits;
using Resolved = PocketTtsComputeUnits::Resolved;

TEST(PocketTtsComputeUnits, DefaultsResolvePerPlacement) {
    const auto units = PocketTtsComputeUnits::defaults();
    constexpr auto all = MLComputeUnits::all;
    // Among the defaults, the second slot is the one that depends on the placement: ane gives it
    // cpuAndNeuralEngine, while gpu and aneState leave it at all.
    EXPECT_EQ(units.resolved(PocketTtsModelPlacement::ane),
              (Resolved{all, MLComputeUnits::cpuAndNeuralEngine, all, MLComputeUnits::cpuOnly}));
    for (auto placement : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::aneState}) {
        EXPECT_EQ(units.resolved(placement), (Resolved{all, all, all, MLComputeUnits::cpuOnly})) << rawValue(placement);
    }
}

TEST(PocketTtsComputeUnits, SetFieldsWinInEveryPlacement) {
    PocketTtsComputeUnits units;
    units.flowLM = MLComputeUnits::cpuOnly;
    units.mimiDecoder = MLComputeUnits::cpuAndGPU;
    for (auto placement : norvox::allPocketTtsModelPlacements) {
        const auto resolved = units.resolved(placement);
        EXPECT_EQ(resolved.flowLM, MLComputeUnits::cpuOnly) << rawValue(placement);
        EXPECT_EQ(resolved.mimiDecoder, MLComputeUnits::cpuAndGPU) << rawValue(placement);
    }
}

TEST(PocketTtsComputeUnits, PresetsAndEquality) {
    constexpr auto cpu = MLComputeUnits::cpuOnly;
    EXPECT_EQ(PocketTtsComputeUnits::uniform(cpu), (PocketTtsComputeUnits{cpu, cpu, cpu, cpu, cpu}));
    const auto avoid = PocketTtsComputeUnits::avoidNeuralEngine();
    // The resolved value is written with four units against the preset's five, so mimiEncoder is
    // read from the preset itself.
    EXPECT_EQ(avoid.mimiEncoder, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(avoid.resolved(PocketTtsModelPlacement::ane),
              (Resolved{MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, cpu}));
    // An absent field differs from one set to its default.
    PocketTtsComputeUnits explicitAll;
    explicitAll.conditioner = MLComputeUnits::all;
    EXPECT_NE(explicitAll, PocketTtsComputeUnits::defaults());
    EXPECT_EQ(explicitAll.resolved(PocketTtsModelPlacement::gpu),
              PocketTtsComputeUnits::defaults().resolved(PocketTtsModelPlacement::gpu));
}

TEST(PocketTtsComputeUnits, LabelsForLogs) {
    EXPECT_EQ(norvox::pocketTtsLabel(MLComputeUnits::cpuOnly), "cpuOnly");
    EXPECT_EQ(norvox::pocketTtsLabel(MLComputeUnits::cpuAndGPU), "cpuAndGPU");
    EXPECT_EQ(norvox::pocketTtsLabel(MLComputeUnits::all), "all");
    EXPECT_EQ(norvox::pocketTtsLabel(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // A value outside the named enumerators still gets a label, with its raw number, instead of
    // failing.
    EXPECT_EQ(norvox::pocketTtsLabel(static_cast<MLComputeUnits>(7)), "unknown(7)");
}
