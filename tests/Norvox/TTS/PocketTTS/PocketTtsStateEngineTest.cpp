// The state engine over the "pocket_state" fake: voice snapshots as half-precision state
// buffers, packed and padded state layouts, prefill windows and generate calls.
#include "Norvox/TTS/PocketTTS/PocketTtsStateEngine.hpp"

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/accelerate/Float16.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/PocketTtsStateFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using norvox::PocketTtsStateEngine;
using norvox::PocketTtsVoiceCacheSnapshot;
using testsupport::failureOf;
using testsupport::pocket::StateModelSpec;
// Arguments are the layer count, the rows held per layer and the offset; the last two may differ,
// as in (6, 4, 600), which gives an offset no cache can hold.
constexpr auto voiceSnapshot = testsupport::pocket::patternedSnapshot;
using StateError = PocketTtsStateEngine::StateError;
using Snapshot = PocketTtsStateEngine::Fp16Snapshot;

// Half-precision values in one layer's key or value buffer: 512 positions of 1024 values, which is
// 16 x 64 per position.
constexpr std::size_t bufferCount = 524288;

// Builds conditioning input as one flat array, 1024 floats to a row. No row is zero, so a zero
// found in a recorded window can only be padding.
std::vector<float> rows(std::int64_t count) {
    std::vector<float> flat(static_cast<std::size_t>(count) * 1024);
    for (std::size_t index = 0; index < flat.size(); ++index) {
        const std::size_t row = index / 1024;
        flat[index] = static_cast<float>(row + 1); // row r holds r + 1
    }
    return flat;
}

// Makes engines over fake models written to disk. The fake kind records the calls and state writes
// of all engines of a test together, so a test that counts calls after an earlier phase resets it
// first.
class PocketTtsStateEngineTest : public ::testing::Test {
protected:
    PocketTtsStateEngine engine(const StateModelSpec& spec = {}) {
        // The counter gives each model its own directory, so one test can hold several engines
        // with different specs.
        const auto bundle = testsupport::pocket::writeStateModel(home_.path() / std::to_string(bundles_++), spec);
        // The layer count comes from the same spec as the model, so a layer mismatch has to come
        // from the snapshot a test passes in.
        return {testsupport::pocket::loadStateModels(bundle), spec.layers};
    }

    testsupport::TempHome home_;
    testsupport::pocket::PocketTtsStateFakeKind kind_;
    platform::CancellationToken token_;
    int bundles_ = 0;
};

} // namespace

TEST(PocketTtsStateSnapshot, RefusesVoicesThatDoNotFitTheModel) {
    auto shortLayer = voiceSnapshot(6, 4, 4);
    // Four positions take 2 x 4 x 1024 = 8192 floats, keys and values together; dropping one
    // leaves 8191 in layer 2 alone.
    shortLayer.layers[2].cache.pop_back();
    // Each row breaks one rule and keeps the others, so the message shows which check fired. The
    // last has only 4 rows of data, so its offset is tested against the capacity on its own.
    const struct {
        PocketTtsVoiceCacheSnapshot snapshot;
        std::int64_t layers;
        std::string error;
    } table[] = {
        {voiceSnapshot(6, 4, 4), 24, "voice snapshot layer count 6 != model layer count 24"},
        {voiceSnapshot(6, 513, 513), 6, "voice snapshot seqLen 513 exceeds capacity 512"},
        {shortLayer, 6, "voice snapshot layer 2 has 8191 floats, expected 8192"},
        {voiceSnapshot(6, 4, 600), 6, "voice snapshot offset 600 outside 0 ... 512"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(
            failureOf<norvox::PocketTTSError>([&] { PocketTtsStateEngine::fp16Snapshot(row.snapshot, row.layers); }),
            "Processing failed: " + row.error);
    }
}

TEST(PocketTtsStateSnapshot, KeysAndValuesBecomeHalfPrecisionInFrontOfZeros) {
    // A voice that fills all 512 positions is still accepted; 513 is the first length refused.
    const auto full = PocketTtsStateEngine::fp16Snapshot(voiceSnapshot(6, 512, 512), 6);
    EXPECT_EQ(full.position, 512.0F);

    // Three rows are stored but the offset is 2: the position follows the offset, while all three
    // rows are still copied.
    auto source = voiceSnapshot(6, 3, 2);
    source.layers[0].cache[1] = 0.1F; // rounds in half precision
    const auto snapshot = PocketTtsStateEngine::fp16Snapshot(source, 6);
    ASSERT_EQ(snapshot.kBuffers.size(), 6U);
    ASSERT_EQ(snapshot.vBuffers.size(), 6U);
    EXPECT_EQ(snapshot.position, 2.0F);
    for (std::size_t layer = 0; layer < 6; ++layer) {
        const auto& keys = snapshot.kBuffers[layer];
        const auto& values = snapshot.vBuffers[layer];
        ASSERT_EQ(keys.size(), bufferCount);
        ASSERT_EQ(values.size(), bufferCount);
        // The first two values and the last of position 0, then the last of position 2. A layer's
        // cache holds its 3 x 1024 = 3072 key floats first and its values after them, hence the
        // 3072 + k below.
        for (std::size_t k : {0UL, 1UL, 1023UL, 3071UL}) {
            EXPECT_EQ(keys[k], platform::accelerate::floatToHalf(source.layers[layer].cache[k])) << layer << " " << k;
            EXPECT_EQ(values[k], platform::accelerate::floatToHalf(source.layers[layer].cache[3072 + k]));
        }
        // Everything past the three stored rows must be zero bits, up to the full capacity.
        EXPECT_TRUE(std::all_of(keys.begin() + 3072, keys.end(), [](auto bits) { return bits == 0; }));
        EXPECT_TRUE(std::all_of(values.begin() + 3072, values.end(), [](auto bits) { return bits == 0; }));
    }
    EXPECT_EQ(snapshot.kBuffers[0][1], platform::accelerate::floatToHalf(0.1F));
}

TEST_F(PocketTtsStateEngineTest, PackedAndPaddedStatesHoldWhatIsWrittenAndReadBack) {
    const auto snapshot = PocketTtsStateEngine::fp16Snapshot(voiceSnapshot(6, 5, 5), 6);
    // Packed, rows padded, and heads interleaved within each position (innermost stride 16).
    const std::vector<std::vector<std::int64_t>> layouts{
        {}, testsupport::pocket::paddedStateStrides(), {524288, 1024, 1, 16}};
    // With the interleaved strides, head h and element d of position p lie at p x 1024 + h + 16 x
    // d, so head 1 starts at offset 1 and element 1 of head 0 at offset 16.
    for (const auto& strides : layouts) {
        auto state = engine({.stateStrides = strides});
        state.reset(snapshot);
        EXPECT_EQ(state.position(), 5.0F);
        // The capture undoes the strides: it returns the values in packed order, so the same
        // comparison holds for every layout.
        const auto back = state.captureSnapshot();
        EXPECT_EQ(back.kBuffers, snapshot.kBuffers) << strides.size();
        EXPECT_EQ(back.vBuffers, snapshot.vBuffers);
        EXPECT_EQ(back.position, 5.0F);

        // The model reads the state through its strides: key (p, 0) and value (p, 1023) of
        // every layer below the position add up to the same sum either way.
        const std::vector<float> noise(32, 0.0F);
        // The noise is zero, so the first latent value shows only what the fake read from the
        // state.
        const auto frame = state.generateFrame({}, noise, token_);
        double expected = 0;
        // Each position adds layer - (15.75 + layer) = -15.75, weighted by layer + 1. The weights
        // of six layers sum to 21, so five positions give 21 x 5 x -15.75 = -1653.75.
        for (int layer = 0; layer < 6; ++layer)
            for (int position = 0; position < 5; ++position)
                expected += (layer + 1) * ((0.0 + layer) + -(15.75 + layer));
        EXPECT_FLOAT_EQ(frame.latent[0], static_cast<float>(expected));

        // The frame above moved the position on to 6; the reset must clear the buffers as well as
        // the position.
        state.resetToZero();
        EXPECT_EQ(state.position(), 0.0F);
        const auto zeros = state.captureSnapshot();
        EXPECT_TRUE(std::all_of(zeros.vBuffers.begin(), zeros.vBuffers.end(), [](const auto& buffer) {
            return std::all_of(buffer.begin(), buffer.end(), [](auto bits) { return bits == 0; });
        }));
    }
}

TEST_F(PocketTtsStateEngineTest, StatesOfAnotherTypeCountOrLayoutAreRefused) {
    // The second spec has the right number of values, 512 x 16 x 64, but its three-dimensional
    // shape is padded: rows of 64 lie 80 apart. The third is one position short: 511 x 1024 =
    // 523264.
    const struct {
        StateModelSpec spec;
        StateError::Case error;
        std::string text;
    } table[] = {
        {{.stateType = "float32"}, StateError::Case::unsupportedStateLayout, "unsupportedStateLayout(name: k_cache0)"},
        {{.stateShape = {512, 16, 64}, .stateStrides = {1280, 80, 1}},
         StateError::Case::unsupportedStateLayout,
         "unsupportedStateLayout(name: k_cache0)"},
        {{.stateShape = {1, 511, 16, 64}},
         StateError::Case::stateBufferMismatch,
         "stateBufferMismatch(name: k_cache0, expected: 524288, actual: 523264)"},
    };
    for (const auto& row : table) {
        // Building the engine stays outside the check: a bad state is reported by the first reset,
        // not by the constructor.
        auto state = engine(row.spec);
        const auto error = testsupport::thrown<StateError>([&] { state.resetToZero(); });
        ASSERT_TRUE(error) << row.text;
        EXPECT_EQ(error->errorCase(), row.error);
        EXPECT_EQ(error->what(), row.text);
    }
    // Packed states of another shape but the same count are used as they are.
    auto flat = engine({.stateShape = {1, 512, 1024}});
    // 1 x 512 x 1024 is again 524288 values with no gaps, so the missing head dimension does not
    // matter.
    EXPECT_NO_THROW(flat.resetToZero());
    EXPECT_EQ(flat.captureSnapshot().kBuffers.front().size(), bufferCount);
}

TEST_F(PocketTtsStateEngineTest, PrefillTakesWindowsOf256RowsWithValidLengths) {
    auto state = engine();
    state.prefill(rows(300), 0, token_);
    EXPECT_TRUE(kind_.calls().calls.empty()); // no rows, no call

    // 300 rows split into a full window of 256 and one of 44, and the second starts at the
    // position where the first ended.
    state.prefill(rows(300), 300, token_);
    EXPECT_EQ(state.position(), 300.0F);
    const auto calls = kind_.callsOf("prefill");
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].values.at("valid_len"), std::vector<float>{256});
    EXPECT_EQ(calls[1].values.at("valid_len"), std::vector<float>{44});
    EXPECT_EQ(calls[0].values.at("position"), std::vector<float>{0});
    EXPECT_EQ(calls[1].values.at("position"), std::vector<float>{256});
    const auto& second = calls[1].values.at("conditioning");
    // A window is always passed at its full 256 rows; valid_len alone tells the model how many of
    // them count.
    ASSERT_EQ(second.size(), 256U * 1024);
    EXPECT_EQ(second[0], 257.0F);                             // row 256 opens the second window
    EXPECT_EQ(second[std::size_t{43} * 1024 + 1023], 300.0F); // row 299 is its last valid row
    EXPECT_EQ(second[std::size_t{44} * 1024], 0.0F);          // the rest is zero
    // The fake's own record of the positions it wrote: 0 to 255, then 256 to 299, without gap or
    // overlap.
    EXPECT_EQ(kind_.calls().writes,
              (std::vector<testsupport::pocket::StateWrite>{{"prefill", 0, 256}, {"prefill", 256, 44}}));

    // Rows beyond the flat array go in as zeros; a window that would pass 512 fails first.
    kind_.reset();
    // The array holds one row but two are asked for, so the second, which starts at index 1024, is
    // filled with zeros and still counts: the position becomes 302.
    state.prefill(rows(1), 2, token_);
    EXPECT_EQ(kind_.callsOf("prefill").at(0).values.at("conditioning")[1024], 0.0F);
    // 302 + 211 = 513, one more than the cache holds; 210 rows would just have fitted.
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { state.prefill(rows(211), 211, token_); }),
              "Processing failed: PocketTTS KV cache capacity exceeded: position 302, requested 211 additional "
              "position(s), capacity 512");
    // Still only the call for the two rows: the refused prefill never reached the model.
    EXPECT_EQ(kind_.callsOf("prefill").size(), 1U);
}

TEST_F(PocketTtsStateEngineTest, PrefillTakesTheReportedNewPositionWhenThereIsOne) {
    auto state = engine({.newPosition = true, .newPositionShift = 2});
    // The fake reports a position 2 higher than the rows account for, which tells an engine that
    // uses the report from one that adds up valid lengths and would end at 300.
    state.prefill(rows(300), 300, token_);
    EXPECT_EQ(state.position(), 304.0F); // 256 + 2, then 258 + 44 + 2
    EXPECT_EQ(kind_.callsOf("prefill").at(1).values.at("position"), std::vector<float>{258});

    // One row from position 0 plus the shift of 1000 gives 1001, which the engine must refuse
    // instead of adopting.
    auto wild = engine({.newPosition = true, .newPositionShift = 1000});
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { wild.prefill(rows(1), 1, token_); }),
              "Processing failed: PocketTTS state prefill reported new_position 1001 outside 0 ... 512");
}

TEST_F(PocketTtsStateEngineTest, GenerateTakesSequenceNoiseAndPositionAndAdvancesByOne) {
    // On a fresh, zeroed state the fake's latent is the noise plus the shift, so the last value is
    // 32 + 0.5 = 32.5. The script supplies one end-of-speech logit per call.
    auto state = engine({.latentShift = 0.5, .eosScript = {-7, 3}});
    std::vector<float> noise(32);
    std::iota(noise.begin(), noise.end(), 1.0F);
    // Shorter than the 32 values the model takes, so the engine has to fill the rest with zeros.
    const std::vector<float> sequence{9, 8, 7};
    const auto first = state.generateFrame(sequence, noise, token_);
    // Feeds the first latent back as the next sequence, the way a frame loop does.
    const auto second = state.generateFrame(first.latent, noise, token_);
    EXPECT_EQ(first.eosLogit, -7.0F);
    EXPECT_EQ(second.eosLogit, 3.0F);
    EXPECT_EQ(first.latent[31], 32.5F);
    EXPECT_EQ(state.position(), 2.0F);
    const auto calls = kind_.callsOf("generate");
    ASSERT_EQ(calls.size(), 2U);
    std::vector<float> padded(32, 0.0F);
    std::copy(sequence.begin(), sequence.end(), padded.begin());
    EXPECT_EQ(calls[0].values.at("sequence"), padded);
    EXPECT_EQ(calls[0].values.at("latent_init"), noise);
    // The second call runs at position 1: a frame takes one place in the cache, and the position
    // moves after the call.
    EXPECT_EQ(calls[1].values.at("position"), std::vector<float>{1});
    EXPECT_EQ(calls[1].values.at("sequence"), std::vector<float>(first.latent.begin(), first.latent.end()));
}

TEST_F(PocketTtsStateEngineTest, GenerateNeedsBothOutputsAndRoomInTheCache) {
    // The model offers only one of the two outputs, and the error must name the one it lacks.
    for (const auto& [outputs, missing] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"is_eos"}, "latent_final"}, {{"latent_final"}, "is_eos"}}) {
        auto state = engine({.generateOutputs = outputs});
        const auto error = testsupport::thrown<StateError>([&] { state.generateFrame({}, {}, token_); });
        ASSERT_TRUE(error) << missing;
        EXPECT_EQ(error->errorCase(), StateError::Case::missingOutput);
        EXPECT_EQ(error->name(), missing);
        // A failed call leaves the position where it was.
        EXPECT_EQ(state.position(), 0.0F);
    }
    auto full = engine();
    // A full cache can be restored, but has no room for even one frame: 512 + 1 exceeds 512.
    full.reset(PocketTtsStateEngine::fp16Snapshot(voiceSnapshot(6, 512, 512), 6));
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { full.generateFrame({}, {}, token_); }),
              "Processing failed: PocketTTS KV cache capacity exceeded: position 512, requested 1 additional "
              "position(s), capacity 512");
}

TEST_F(PocketTtsStateEngineTest, ASnapshotOfAnotherLayerCountIsRefusedBeforeAnyWrite) {
    auto state = engine();
    // The snapshot is valid for a model of 24 layers, so its conversion succeeds and only the
    // reset into the six-layer engine can refuse it.
    const auto snapshot = PocketTtsStateEngine::fp16Snapshot(voiceSnapshot(24, 1, 1), 24);
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { state.reset(snapshot); }),
              "Processing failed: PocketTTS state snapshot has 24 key and 24 value buffers, expected 6");
    EXPECT_EQ(state.position(), 0.0F);
}
