/*
 * Runs transcribeChunk on a recognizer loaded from a small test bundle, with scripted audio that
 * fixes which token sounds in which frame. A window is transcribed together with what came before
 * it: decoder state, earlier tokens with their frames, and the window's offset in the recording.
 * The tests follow what that context does to the length given to the preprocessor and to tokens
 * already heard, and check that a failed decode leaves the state unchanged. Earlier frames go in
 * as global numbers, while returned ones count from the window's start.
 */
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "platform/core/CancellationError.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::tdt::ScriptedAudio;

// A recognizer that remembers the audio lengths it declares to the preprocessor.
class LengthRecordingManager : public AsrManager {
public:
    LengthRecordingManager(ASRConfig config, AsrModels models) : AsrManager(std::move(config), std::move(models)) {}
    std::shared_ptr<const platform::coreml::MLFeatureProvider>
    preparePreprocessorInput(std::span<const float> samples, std::optional<std::int64_t> actualLength) const override {
        // -1 stands for a call that declared no length, so the list keeps one entry per call.
        lengths.push_back(actualLength.value_or(-1));
        return AsrManager::preparePreprocessorInput(samples, actualLength);
    }
    // Mutable because the overridden method is const yet has to record the call.
    mutable std::vector<std::int64_t> lengths;
};

class ChunkTranscriptionTest : public ::testing::Test {
protected:
    std::shared_ptr<LengthRecordingManager> recognizer() {
        const auto spec = testsupport::tdt::specFor(AsrModelVersion::v2);
        testsupport::tdt::writeTdtBundle(dir_ / "v2", spec);
        return std::make_shared<LengthRecordingManager>(ASRConfig(),
                                                        AsrModels::loadLocal(dir_ / "v2", AsrModelVersion::v2));
    }

    testsupport::TempHome home_;
    testsupport::TempDir dir_;
};

TEST_F(ChunkTranscriptionTest, OnlyTheFirstWindowIsFrameAligned) {
    const auto manager = recognizer();
    auto state = TdtDecoderState::make(2);
    // Each token takes one frame, so two silent frames put 40 at frame 2, and three more put 41 at
    // frame 6.
    auto samples = ScriptedAudio().silence(2).token(40).silence(3).token(41).samples();
    samples.resize(100000, 0.0f);
    const auto first = manager->transcribeChunk(samples, state, {}, std::nullopt, 0, false, std::nullopt);
    EXPECT_EQ(first.tokens, (std::vector<int>{40, 41}));
    EXPECT_EQ(first.timestamps, (std::vector<std::int64_t>{2, 6}));
    EXPECT_EQ(first.droppedPreviousTokens, 0);
    const auto later =
        manager->transcribeChunk(samples, state, {1, 2}, std::vector<std::int64_t>{}, 0, false, std::nullopt);
    // 100000 samples are 78.125 frames. The first call has no earlier tokens and rounds up to 79 *
    // 1280 = 101120; the second brings two earlier tokens and declares the length as it is.
    EXPECT_EQ(manager->lengths, (std::vector<std::int64_t>{101120, 100000}));
    EXPECT_EQ(later.tokens.size(), 2u);
}

TEST_F(ChunkTranscriptionTest, EarlierTokensBeforeTheirLastWordAreSuppressed) {
    // The earlier text's last word starts at global frame 400 and the window at 300: tokens
    // before window frame 95 are decoded but not emitted.
    const auto manager = recognizer();
    auto state = TdtDecoderState::make(2);
    // Token 50 sounds at window frame 50 and is held back; token 51 sounds at 50 + 1 + 69 = 120
    // and passes. The result stays at 120 and is not turned into the global 420.
    const auto samples = ScriptedAudio().silence(50).token(50).silence(69).token(51).silence(10).samples();
    const auto result = manager->transcribeChunk(samples, state, {11, 12}, std::vector<std::int64_t>{390, 400}, 300,
                                                 false, std::nullopt);
    EXPECT_EQ(result.tokens, std::vector<int>{51});
    EXPECT_EQ(result.timestamps, std::vector<std::int64_t>{120});
    EXPECT_EQ(result.droppedPreviousTokens, 0);
    EXPECT_EQ(state.lastToken, 51);
}

TEST_F(ChunkTranscriptionTest, RepeatedTrailingWordIsDroppedFromTheNewWindow) {
    // Earlier: w11 w12 at global 290, 300; the window (offset 295) hears w12 again at 301.
    const auto manager = recognizer();
    auto state = TdtDecoderState::make(2);
    // Token 12 falls on window frame 6, one frame after the earlier copy in global terms. Token 13
    // follows at 6 + 1 + 9 = 16 and has to survive the seam.
    const auto samples = ScriptedAudio().silence(6).token(12).silence(9).token(13).silence(5).samples();
    testsupport::LogCapture log;
    const auto result = manager->transcribeChunk(samples, state, {11, 12}, std::vector<std::int64_t>{290, 300}, 295,
                                                 true, std::nullopt);
    EXPECT_EQ(result.tokens, std::vector<int>{13});
    EXPECT_EQ(result.timestamps, std::vector<std::int64_t>{16});
    EXPECT_EQ(result.droppedPreviousTokens, 0);
    EXPECT_TRUE(log.contains("Window seam: dropped 0 trailing previous token(s), 1 leading current token(s)"));
}

TEST_F(ChunkTranscriptionTest, AFailedDecodeLeavesTheCallersStateAsItWas) {
    const auto manager = recognizer();
    auto state = TdtDecoderState::make(2);
    // A fresh state holds neither value, so a reset would show up here just as an advance would.
    state.lastToken = 7;
    state.timeJump = 3;
    // This copies the pointer, so the last check asks whether the state still holds the same array
    // object, not whether the numbers in it are equal.
    const auto hidden = state.hiddenState;
    platform::CancellationToken cancellation;
    cancellation.cancel();
    const auto samples = ScriptedAudio().token(50).silence(10).samples();
    EXPECT_THROW(manager->transcribeChunk(samples, state, {11, 12}, std::vector<std::int64_t>{10, 20}, 0, false,
                                          std::nullopt, cancellation),
                 platform::CancellationError);
    EXPECT_EQ(state.lastToken, 7);
    EXPECT_EQ(state.timeJump, 3);
    EXPECT_EQ(state.hiddenState, hidden);
}

} // namespace
} // namespace norvox
