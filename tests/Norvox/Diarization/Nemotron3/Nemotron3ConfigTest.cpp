/*
 * Pins down the preset table, its suffix rule, the geometry check, the zeroed streaming state and
 * the error texts. A preset name gives a Nemotron3Config, whose frame counts then set the chunk
 * size, the latency, the model file and the buffer sizes of Nemotron3StreamingState. The expected
 * numbers are written out instead of being computed by the code under test, so a changed preset
 * shows up here. No model is loaded and no audio is processed.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3Config.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3Error.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3StreamingState.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvox {
namespace {

// The frame counts are in encoder frames of 80 ms, and the two time columns follow from them. For
// "low", 9 frames make a chunk of 9 × 0.08 = 0.72 s, and the 4 frames of right context raise the
// latency to 13 × 0.08 = 1.04 s.
struct PresetRow {
    const char* name;
    std::int64_t chunkLen;
    std::int64_t rightContext;
    std::int64_t fifoLen;
    std::int64_t updatePeriod;
    bool split;
    const char* file;
    double chunkSeconds;
    double latencySeconds;
};

TEST(Nemotron3ConfigTest, EveryPresetNameGivesItsGeometryAndModelFile) {
    const PresetRow rows[] = {
        {"offline", 340, 40, 40, 300, false, "Nemotron3Diarizer_offline.mlmodelc", 27.2, 30.4},
        {"low", 9, 4, 264, 222, false, "Nemotron3Diarizer_low.mlmodelc", 0.72, 1.04},
        {"verylow", 6, 2, 264, 222, false, "Nemotron3Diarizer_verylow.mlmodelc", 0.48, 0.64},
        {"ultra", 3, 1, 264, 222, false, "Nemotron3Diarizer_ultra.mlmodelc", 0.24, 0.32},
        {"fast", 9, 4, 40, 40, false, "Nemotron3Diarizer_fast.mlmodelc", 0.72, 1.04},
        {"fast24", 24, 4, 40, 40, false, "Nemotron3Diarizer_fast24.mlmodelc", 1.92, 2.24},
        {"fast32", 32, 4, 40, 40, false, "Nemotron3Diarizer_fast32.mlmodelc", 2.56, 2.88},
        {"fast128", 128, 4, 40, 40, false, "Nemotron3Diarizer_fast128.mlmodelc", 10.24, 10.56},
        {"efficient", 48, 4, 264, 222, false, "Nemotron3Diarizer_efficient.mlmodelc", 3.84, 4.16},
        {"fast32-split", 32, 4, 40, 40, true, "Nemotron3Diarizer_s32_split.mlmodelc", 2.56, 2.88},
        {"fast32-split-w8a8", 32, 4, 40, 40, true, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", 2.56, 2.88},
        {"c128-split", 128, 4, 40, 40, true, "Nemotron3Diarizer_c128_split.mlmodelc", 10.24, 10.56},
        {"c128-split-w8a8", 128, 4, 40, 40, true, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", 10.24, 10.56},
        {"c192-split", 192, 4, 40, 40, true, "Nemotron3Diarizer_c192_split.mlmodelc", 15.36, 15.68},
        {"c256-split", 256, 4, 40, 40, true, "Nemotron3Diarizer_c256_split.mlmodelc", 20.48, 20.8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto config = Nemotron3Config::preset(row.name);
        // Stops the test at an unknown name, because the lines below dereference the optional; the
        // trace above tells which row it was.
        ASSERT_TRUE(config);
        EXPECT_EQ(config->chunkLen, row.chunkLen);
        EXPECT_EQ(config->chunkLeftContext, 0);
        EXPECT_EQ(config->chunkRightContext, row.rightContext);
        EXPECT_EQ(config->fifoLen, row.fifoLen);
        EXPECT_EQ(config->spkcacheLen, 264);
        EXPECT_EQ(config->spkcacheUpdatePeriod, row.updatePeriod);
        EXPECT_EQ(config->splitGraph, row.split);
        EXPECT_EQ(config->modelFileName, row.file);
        EXPECT_NEAR(config->chunkSeconds(), row.chunkSeconds, 1e-9);
        EXPECT_NEAR(config->latencySeconds(), row.latencySeconds, 1e-9);
        EXPECT_EQ(config->hubSubdirectory(), row.split ? "split" : "monolithic/v2");
        EXPECT_FLOAT_EQ(config->predScoreThreshold, 0.25f);
        EXPECT_EQ(config->spkcacheSilFramesPerSpk, 1);
    }
    // The lookup names differ from the constants' names: "ultra" finds ultraLow, while "ultraLow"
    // itself is no preset name.
    EXPECT_EQ(Nemotron3Config::preset("ultra"), Nemotron3Config::ultraLow);
    EXPECT_EQ(Nemotron3Config::preset("verylow"), Nemotron3Config::veryLow);
    EXPECT_EQ(Nemotron3Config::preset("offline"), Nemotron3Config::offline);
    // A packed row count is cache plus FIFO plus one chunk with its context: 264 + 40 + (9 + 4) =
    // 317. The same 13 encoder frames at 8 mel frames each give the 104 below.
    EXPECT_EQ(Nemotron3Config::fast.packedFrames(), 264 + 40 + 13);
    EXPECT_EQ(Nemotron3Config::fast.chunkMelFrames(), 104);
}

// The suffix is taken off, the rest is looked up as a preset, and "_int8" goes in before the file
// extension while the geometry stays. It may repeat, so "fast-int8-int8" is valid. What remains
// must be a known name in the exact case, which is why "-int8" and "nonsense-int8" give nothing.
TEST(Nemotron3ConfigTest, TheInt8SuffixRenamesTheModelOfTheBasePreset) {
    const auto c192 = Nemotron3Config::preset("c192-split-int8");
    ASSERT_TRUE(c192);
    EXPECT_EQ(c192->chunkLen, 192);
    EXPECT_TRUE(c192->splitGraph);
    EXPECT_EQ(c192->modelFileName, "Nemotron3Diarizer_c192_split_int8.mlmodelc");
    EXPECT_EQ(Nemotron3Config::preset("fast-int8")->modelFileName, "Nemotron3Diarizer_fast_int8.mlmodelc");
    EXPECT_EQ(Nemotron3Config::preset("fast-int8-int8")->modelFileName, "Nemotron3Diarizer_fast_int8_int8.mlmodelc");
    for (const char* unknown : {"ultraLow", "veryLow", "Fast", "", "nonsense-int8", "-int8", "fast-INT8", "fast "})
        EXPECT_FALSE(Nemotron3Config::preset(unknown)) << unknown;
}

TEST(Nemotron3ConfigTest, AGeometryOutsideTheBuffersIsRejected) {
    Nemotron3Config::fast.checkGeometry();
    auto negative = Nemotron3Config::fast;
    negative.fifoLen = -1;
    EXPECT_THROW(negative.checkGeometry(), Nemotron3Error);
    auto huge = Nemotron3Config::fast;
    // At 512 floats a frame, 2^40 frames would need 2^51 bytes, so the check has to throw before a
    // buffer is sized from this value.
    huge.spkcacheLen = std::int64_t{1} << 40;
    EXPECT_THROW(huge.checkGeometry(), Nemotron3Error);
    auto empty = Nemotron3Config::fast;
    // Zero is refused for the chunk length, as a chunk without core frames would never move the
    // stream forward.
    empty.chunkLen = 0;
    EXPECT_THROW(empty.checkGeometry(), Nemotron3Error);
}

TEST(Nemotron3ConfigTest, ANewStateHoldsZeroedBuffersOfTheFullCapacities) {
    const Nemotron3StreamingState state(Nemotron3Config::fast);
    // An embedding row has 512 floats and a prediction row 8, one for each speaker slot. The
    // vectors start at full capacity, and the two length fields alone say how many rows are valid.
    EXPECT_EQ(state.spkcache, std::vector<float>(std::size_t{264} * 512, 0.0f));
    EXPECT_EQ(state.spkcachePreds, std::vector<float>(std::size_t{264} * 8, 0.0f));
    EXPECT_EQ(state.fifo, std::vector<float>(std::size_t{40} * 512, 0.0f));
    EXPECT_EQ(state.fifoPreds, std::vector<float>(std::size_t{40} * 8, 0.0f));
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.spkcacheCompressed);
}

TEST(Nemotron3ConfigTest, ErrorDescriptionsArePrefixAndPayload) {
    EXPECT_STREQ(Nemotron3Error::modelLoadFailed("x y").what(), "Failed to load Nemotron 3 diarization model: x y");
    // An empty payload leaves the prefix with its colon and trailing space.
    EXPECT_STREQ(Nemotron3Error::inferenceFailed("").what(), "Nemotron 3 diarization inference failed: ");
    EXPECT_STREQ(Nemotron3Error::invalidState("z").what(), "Invalid Nemotron 3 diarization state: z");
    EXPECT_EQ(Nemotron3Error::invalidState("z").errorCase(), Nemotron3Error::Case::invalidState);
}

} // namespace
} // namespace norvox
