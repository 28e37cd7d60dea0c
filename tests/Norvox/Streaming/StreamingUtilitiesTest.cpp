/*
 * Tests the chunk-size table and the helpers of the streaming engines: flushing pending audio in
 * fixed-size chunks, clearing shared state, turning token ids into text and converting appended
 * audio. The flush consumes the buffer it is given, so the tests look both at the chunks handed on
 * and at what the buffer still holds. Samples are numbered from 1, which lets an expected chunk
 * show which samples it took and where its zero padding starts.
 */
#include "Norvox/Streaming/StreamingAsrUtils.hpp"
#include "Norvox/Streaming/StreamingChunkSize.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

namespace norvox {
namespace {

using Chunks = std::vector<std::vector<float>>;

// The pending audio 1, 2, 3, ... and every chunk the flush hands on.
struct Flush {
    std::vector<float> buffer;
    Chunks chunks;

    // Numbering starts at 1 so that no real sample can be mistaken for a padding zero.
    explicit Flush(std::size_t pending) : buffer(pending) { std::iota(buffer.begin(), buffer.end(), 1.0f); }

    bool run(std::size_t chunk, std::size_t shift) {
        // Each chunk is copied out, because a span owns nothing and the flush empties the buffer
        // behind it.
        return StreamingAsrUtils::processRemainingAudio(buffer, chunk, shift, [&](std::span<const float> samples) {
            chunks.emplace_back(samples.begin(), samples.end());
        });
    }
};

// The samples first ... last (1-based, as Flush numbers them) followed by `zeros` zeros.
std::vector<float> ramp(float first, float last, std::size_t zeros = 0) {
    std::vector<float> samples;
    for (float v = first; v <= last; ++v)
        samples.push_back(v);
    samples.resize(samples.size() + zeros, 0.0f);
    return samples;
}

TEST(StreamingChunkSize, HoldsTheModelConstants) {
    struct Row {
        StreamingChunkSize size;
        int chunk, shift, mel, valid, cache, ms;
        const char* folder;
    };
    // The duration follows the chunk, not the name: 10080 samples at 16 kHz are 630 ms, while the
    // 5120-sample shift is the 320 ms. In the last row chunk and shift are equal, so its windows
    // do not overlap.
    for (const auto& row : {Row{StreamingChunkSize::ms160, 2560, 1280, 17, 2, 16, 160, "160ms"},
                            Row{StreamingChunkSize::ms320, 10080, 5120, 64, 4, 9, 630, "320ms"},
                            Row{StreamingChunkSize::ms1280, 20480, 20480, 129, 16, 16, 1280, "1280ms"}}) {
        EXPECT_EQ(chunkSamples(row.size), row.chunk);
        EXPECT_EQ(shiftSamples(row.size), row.shift);
        EXPECT_EQ(melFrames(row.size), row.mel);
        EXPECT_EQ(validOutputLen(row.size), row.valid);
        EXPECT_EQ(preCacheSize(row.size), row.cache);
        EXPECT_EQ(durationMs(row.size), row.ms);
        EXPECT_EQ(modelSubdirectory(row.size), row.folder);
    }
}

TEST(StreamingAsrUtils, FlushPadsOnlyTheLastChunk) {
    Flush empty(0);
    EXPECT_FALSE(empty.run(2560, 2560));
    EXPECT_TRUE(empty.chunks.empty());

    Flush short_(100);
    EXPECT_TRUE(short_.run(2560, 2560));
    EXPECT_EQ(short_.chunks, Chunks{ramp(1, 100, 2460)});
    EXPECT_TRUE(short_.buffer.empty());

    // Everything pending is decoded: 2560 samples, then the 440 left with 2120 zeros.
    Flush two(3000);
    EXPECT_TRUE(two.run(2560, 2560));
    EXPECT_EQ(two.chunks, (Chunks{ramp(1, 2560), ramp(2561, 3000, 2120)}));
    EXPECT_TRUE(two.buffer.empty());

    // 5120 is exactly two chunks, so no third chunk of nothing but zeros may follow.
    Flush exact(5120);
    exact.run(2560, 2560);
    EXPECT_EQ(exact.chunks, (Chunks{ramp(1, 2560), ramp(2561, 5120)}));
}

TEST(StreamingAsrUtils, FlushOfOverlappingWindowsStepsByTheShift) {
    // Each window starts one shift after the last, until the real samples are covered.
    Flush flush(2000);
    EXPECT_TRUE(flush.run(1000, 500));
    // The third window already reaches sample 2000, but after its shift 500 samples are still
    // pending, so a fourth window is made of them and 500 zeros.
    EXPECT_EQ(flush.chunks, (Chunks{ramp(1, 1000), ramp(501, 1500), ramp(1001, 2000), ramp(1501, 2000, 500)}));
    EXPECT_TRUE(flush.buffer.empty());

    Flush one(400);
    one.run(1000, 500);
    EXPECT_EQ(one.chunks, Chunks{ramp(1, 400, 600)});

    // A shift longer than the chunk would skip samples, here one per step.
    EXPECT_THROW(flush.run(1000, 1001), std::invalid_argument);
    EXPECT_THROW(flush.run(0, 0), std::invalid_argument);
}

TEST(StreamingAsrUtils, AFailedChunkStaysAtTheFront) {
    std::vector<float> buffer = ramp(1, 3000);
    int calls = 0;
    const auto failSecond = [&](std::span<const float>) {
        if (++calls == 2) throw std::runtime_error("decoder failed");
    };
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 2560, failSecond), std::runtime_error);
    // The decoded first chunk is gone; the failed one stays, padded.
    EXPECT_EQ(buffer, ramp(2561, 3000, 2120));

    // Failing on the very first chunk shows that the padding goes into the buffer before the
    // callback runs: 100 samples come back as 2560.
    std::vector<float> single = ramp(1, 100);
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(
                     single, 2560, [](std::span<const float>) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(single, ramp(1, 100, 2460));
}

TEST(StreamingAsrUtils, SharedStateAndTokens) {
    std::vector<float> audio{1, 2};
    std::vector<int> tokens{3};
    std::int64_t chunks = 7;
    StreamingAsrUtils::resetSharedState(audio, tokens, chunks);
    EXPECT_TRUE(audio.empty() && tokens.empty());
    EXPECT_EQ(chunks, 0);

    testsupport::TempDir dir;
    platform::files::writeAtomically(dir / "vocab.json",
                                     std::string_view(R"({"1": "\u2581Hel", "2": "lo", "3": "\u2581world"})"));
    const Tokenizer tokenizer(dir / "vocab.json", platform::files::FileSystem::standard());
    // U+2581 marks the start of a word and becomes a space; the one before the first word is
    // dropped.
    EXPECT_EQ(StreamingAsrUtils::decodeTokens(std::vector<int>{1, 2, 3}, tokenizer), "Hello world");
    EXPECT_EQ(StreamingAsrUtils::decodeTokens(std::vector<int>{}, tokenizer), "");
    // Ids without a vocabulary entry add nothing to the text and raise no error.
    EXPECT_EQ(StreamingAsrUtils::decodeTokens(std::vector<int>{9, 42}, tokenizer), "");
}

TEST(StreamingAsrUtils, AppendAudioConvertsToSixteenKilohertzMono) {
    const AudioConverter converter;
    std::vector<float> pending{0.5f};
    const auto stereo =
        platform::audio::AudioFormat::make(platform::audio::AudioFormat::CommonFormat::float32, 32000, 2, false);
    auto buffer = platform::audio::PCMBuffer::make(*stereo, 3200);
    buffer->setFrameLength(3200);
    for (std::uint32_t i = 0; i < 3200; ++i) {
        buffer->floatChannelData()[0][i] = 0.25f;
        buffer->floatChannelData()[1][i] = 0.25f;
    }
    StreamingAsrUtils::appendAudio(*buffer, converter, pending);
    // 3200 frames at 32 kHz last 0.1 s, which is 1600 samples at 16 kHz, plus the one already
    // pending. The margin of 2 leaves room for the resampler's edges.
    ASSERT_NEAR(static_cast<double>(pending.size()), 1601.0, 2.0);
    EXPECT_EQ(pending.front(), 0.5f);
    // Two equal channels keep their level when mixed to mono; adding them up would give 0.5.
    EXPECT_NEAR(pending[800], 0.25f, 0.01f);
}

} // namespace
} // namespace norvox
