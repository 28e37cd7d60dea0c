/*
 * Cuts synthetic audio into streaming chunks and checks their number, sizes, context offsets and
 * overlap. tone() makes the samples, a loader takes them at construction, and drain() pulls chunks
 * until next() gives nothing, keeping them so that neighbours can be compared frame by frame. The
 * default geometry is a core of 48 feature frames with 8 before it and 56 after it.
 */
#include "Norvox/Diarization/SortformerFeatureLoader.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

std::vector<float> tone(std::size_t samples) {
    std::vector<float> audio(samples);
    // The modulo keeps the argument of the second sine below 130, however long the audio is.
    for (std::size_t i = 0; i < samples; ++i)
        audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) +
                   0.1f * std::sin(0.0013f * static_cast<float>(i * i % 100000));
    return audio;
}

// The offset of a frame in frame-major features of 128 bands.
std::ptrdiff_t frames(std::ptrdiff_t count) { return count * 128; }

struct Handed {
    std::int64_t frames, length, left, right;
    std::vector<float> features;
};

std::vector<Handed> drain(SortformerFeatureLoader& loader) {
    std::vector<Handed> chunks;
    // Braced initialisers run left to right, so the size is read before the features are moved out
    // of the chunk.
    while (auto chunk = loader.next())
        chunks.push_back({static_cast<std::int64_t>(chunk->chunkFeatures.size()) / 128, chunk->chunkLength,
                          chunk->leftOffset, chunk->rightOffset, std::move(chunk->chunkFeatures)});
    EXPECT_FALSE(loader.next()); // and nothing after the first nothing
    return chunks;
}

TEST(SortformerFeatureLoaderTest, TenSecondsGiveNineteenChunksWithTheirContexts) {
    SortformerFeatureLoader loader(SortformerConfig::defaultValue(), tone(160000));
    EXPECT_EQ(loader.featLength(), 1001);
    // Chunk i needs frames up to 48i + 104: chunk 18 ends at 968, while chunk 19 would need 1016
    // of the 1001.
    EXPECT_EQ(loader.numChunks(), 19);
    const auto chunks = drain(loader);
    ASSERT_EQ(chunks.size(), 19u);
    EXPECT_EQ(chunks[0].frames, 104);
    EXPECT_EQ(chunks[0].length, 104);
    EXPECT_EQ(chunks[0].left, 0);
    EXPECT_EQ(chunks[0].right, 56);
    EXPECT_EQ(chunks[1].frames, 112);
    EXPECT_EQ(chunks[1].length, 112);
    EXPECT_EQ(chunks[1].left, 8);
    // Chunk 1 starts at frame 40, inside chunk 0 ([0, 104)).
    EXPECT_TRUE(std::equal(chunks[1].features.begin(), chunks[1].features.begin() + frames(8),
                           chunks[0].features.begin() + frames(40)));
    // Chunk 18 is [856, 968): its core starts 8 frames in, where chunk 17's right context did.
    EXPECT_EQ(chunks[18].frames, 112);
    EXPECT_TRUE(std::equal(chunks[18].features.begin() + frames(8), chunks[18].features.begin() + frames(16),
                           chunks[17].features.begin() + frames(56)));
}

TEST(SortformerFeatureLoaderTest, ShortAudioGivesNoChunk) {
    for (const std::size_t samples : {std::size_t{0}, std::size_t{16367}}) {
        SortformerFeatureLoader loader(SortformerConfig::defaultValue(), tone(samples));
        EXPECT_EQ(loader.numChunks(), 0);
        EXPECT_FALSE(loader.next());
    }
    // One sample more than above completes frame 104, which gives the 48 core and 56 right-context
    // frames of a first chunk.
    SortformerFeatureLoader enough(SortformerConfig::defaultValue(), tone(16368));
    EXPECT_EQ(enough.featLength(), 104);
    EXPECT_EQ(drain(enough).size(), 1u);
}

TEST(SortformerFeatureLoaderTest, WithoutRightContextTheTailComesAsAShorterChunk) {
    // 15728 samples are 100 feature frames.
    SortformerFeatureLoader loader(SortformerConfig({.chunkRightContext = 0}), tone(15728));
    ASSERT_EQ(loader.featLength(), 100);
    // The count covers whole cores, 100 / 48 = 2; next() also hands out the last 4 frames, behind
    // 8 of left context.
    EXPECT_EQ(loader.numChunks(), 2);
    const auto chunks = drain(loader);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].frames, 48);
    EXPECT_EQ(chunks[1].frames, 56);
    EXPECT_EQ(chunks[2].frames, 12);
    EXPECT_EQ(chunks[2].length, 12);
    EXPECT_EQ(chunks[2].left, 8);
}

} // namespace
} // namespace norvox
