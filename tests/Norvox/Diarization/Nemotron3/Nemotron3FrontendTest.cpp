/*
 * Compares the two producers of model input chunks: Nemotron3FeatureLoader, which cuts the mel
 * spectrogram of a whole recording, and Nemotron3StreamingFrontend, which is fed samples piece by
 * piece. Both must give equal chunks with equal lengths and context offsets. The frontend is
 * drained with nextChunk(false) after each append and with nextChunk(true) at the end.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3FeatureLoader.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3StreamingFrontend.hpp"
#include "tests/support/SpeakerTones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace norvox {
namespace {

using testsupport::diarization::speakerTones;

std::vector<Nemotron3FeatureChunk> loaderChunks(const Nemotron3Config& config, const std::vector<float>& samples) {
    // Uses the frontend's own mel options and centre padding, as the chunks could not match
    // otherwise.
    AudioMelSpectrogram mel(Nemotron3StreamingFrontend::melOptions(Nemotron3StreamingFrontend::preemph));
    auto features = mel.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    Nemotron3FeatureLoader loader(config, std::move(features.mel), features.melLength, features.numFrames);
    std::vector<Nemotron3FeatureChunk> chunks;
    while (auto chunk = loader.next())
        chunks.push_back(std::move(*chunk));
    EXPECT_FALSE(loader.next());
    return chunks;
}

TEST(Nemotron3FrontendTest, MelFramesWaitForTheirSpanUntilTheFinalFlush) {
    Nemotron3StreamingFrontend frontend(Nemotron3Config::fast);
    // One sample short of the first mel frame: the counts here fit frame k waiting for 160k + 256
    // samples. By the same rule 16000 samples give 99 frames before the flush.
    frontend.append(std::vector<float>(255, 0.1f));
    EXPECT_FALSE(frontend.nextChunk(false));
    EXPECT_EQ(frontend.melFramesComputed(), 0);
    const auto last = frontend.nextChunk(true);
    ASSERT_TRUE(last);
    EXPECT_EQ(frontend.melFramesComputed(), 3); // (255 + 112) / 160 + 1
    EXPECT_EQ(last->length, 3);
    // A short chunk still has the full 104 × 128 values; only its length tells how many frames are
    // valid.
    EXPECT_EQ(last->features.size(), 104u * 128u);
    EXPECT_FALSE(frontend.nextChunk(true));

    // One second: no chunk before 104 mel frames exist, then cores 0-71 and 72-100.
    frontend.reset();
    EXPECT_EQ(frontend.samplesReceived(), 0);
    frontend.append(std::vector<float>(16000, 0.1f));
    EXPECT_FALSE(frontend.nextChunk(false));
    EXPECT_EQ(frontend.melFramesComputed(), 99);
    // The declarators are initialised from left to right, so the first call really fills first.
    // Its chunk holds all 101 frames, of which 101 - 72 = 29 are right context, and those same
    // frames are the core of the second.
    const auto first = frontend.nextChunk(true), second = frontend.nextChunk(true);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(frontend.melFramesComputed(), 101);
    EXPECT_EQ((std::vector<std::int64_t>{first->length, first->leftOffset, first->rightOffset}),
              (std::vector<std::int64_t>{101, 0, 29}));
    EXPECT_EQ((std::vector<std::int64_t>{second->length, second->leftOffset, second->rightOffset}),
              (std::vector<std::int64_t>{29, 0, 0}));
    EXPECT_EQ(second->features.size(), 104u * 128u);
    EXPECT_FALSE(frontend.nextChunk(true));

    // Nothing at all gives no chunk from either producer.
    frontend.reset();
    EXPECT_FALSE(frontend.nextChunk(true));
    EXPECT_TRUE(loaderChunks(Nemotron3Config::fast, {}).empty());
}

TEST(Nemotron3FrontendTest, AnyPieceSizeGivesTheWholeRecordingChunksWithBoundedBuffers) {
    auto config = Nemotron3Config::fast;
    config.chunkLeftContext = 1; // so the chunks carry left context too
    const auto audio = speakerTones({{0, 0.2, 1.4}, {2, 1.0, 2.9}}, 3.03).samples;
    const auto expected = loaderChunks(config, audio);
    // 3.03 s are 48480 samples, or 304 mel frames, which take five cores of 72. One encoder frame
    // of left context is 8 mel frames, hence the offset of 8.
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(expected[1].leftOffset, 8);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{160}, std::size_t{10000}}) {
        SCOPED_TRACE(piece);
        Nemotron3StreamingFrontend frontend(config);
        std::vector<Nemotron3FeatureChunk> chunks;
        for (std::size_t at = 0; at < audio.size(); at += piece) {
            frontend.append(std::span(audio).subspan(at, std::min(piece, audio.size() - at)));
            while (auto chunk = frontend.nextChunk(false))
                chunks.push_back(std::move(*chunk));
            // Holds once the inner loop has drained the chunks, even after 10000 samples at once.
            // The mel limit is one chunk with context, here (1 + 9 + 4) × 8 = 112 frames.
            EXPECT_LE(frontend.retainedSamples(), 512);
            EXPECT_LE(frontend.retainedMelFrames(), config.chunkMelFrames());
        }
        while (auto chunk = frontend.nextChunk(true))
            chunks.push_back(std::move(*chunk));
        ASSERT_EQ(chunks.size(), expected.size());
        for (std::size_t k = 0; k < chunks.size(); ++k)
            EXPECT_TRUE(chunks[k] == expected[k]) << "chunk " << k;
    }
}

} // namespace
} // namespace norvox
