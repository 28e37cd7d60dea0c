/*
 * Feeds Nemotron3StateUpdater random model outputs and checks the streaming state after the calls.
 * Core frames enter a FIFO of 40 rows, an overflow moves its oldest 40 into the speaker cache, and
 * a cache that would pass 264 rows is compressed. An output must be scripted from the state as it
 * stands just before the update, because its rows cover the cache, then the FIFO, then the chunk.
 * The last test calls the compression in SortformerStateUpdater directly.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3StateUpdater.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3Error.hpp"
#include "Norvox/Diarization/SortformerStateUpdater.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace norvox {
namespace {

// Speaker slots, embedding width and high-resolution rows per encoder frame. Nine core frames thus
// give 9 * 8 = 72 result rows.
constexpr std::int64_t n = 8, D = 512, u = 8;

// The model's outputs for one chunk over the current state, with values drawn from `random`.
struct ScriptedOutput {
    std::vector<float> embeddings, predictions, highRes;
};

// activeBelow is a share of the speaker slots, not a probability. With 7/8 the bound is 7, so
// slots 0 to 6 draw up to 1 and slot 7 only up to 0.1.
ScriptedOutput scripted(const Nemotron3Config& config, const Nemotron3StreamingState& state, std::mt19937& random,
                        float activeBelow = 1.0f) {
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    const auto rows = state.spkcacheLength + state.fifoLength + config.chunkEncFrames();
    ScriptedOutput out;
    out.embeddings.resize(static_cast<std::size_t>(config.chunkEncFrames() * D));
    for (auto& v : out.embeddings)
        v = value(random);
    out.predictions.resize(static_cast<std::size_t>(rows * n));
    for (std::size_t i = 0; i < out.predictions.size(); ++i)
        out.predictions[i] = (static_cast<float>(i % n) < activeBelow * n) ? value(random) : 0.1f * value(random);
    // The 0.001 step makes the u sub-rows of a frame differ, so a result taken from the wrong
    // sub-row would not compare equal.
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t k = 0; k < u; ++k)
            for (std::int64_t s = 0; s < n; ++s)
                out.highRes.push_back(out.predictions[static_cast<std::size_t>(r * n + s)] +
                                      0.001f * static_cast<float>(k));
    return out;
}

// Checks the unused tail behind the first `rows` rows. A full buffer has no tail and passes; rows
// * width must not exceed the buffer's size.
bool zeroFrom(const std::vector<float>& buffer, std::int64_t rows, std::int64_t width) {
    return std::all_of(buffer.begin() + rows * width, buffer.end(), [](float v) { return v == 0.0f; });
}

// -3 lies outside the range of the scripted embeddings, so a silence row in the cache cannot be
// mistaken for a real frame.
std::vector<float> silence() { return std::vector<float>(D, -3.0f); }

// Nine rows arrive per chunk, so the FIFO would hold 9, 18, 27, 36 and then 45 rows: chunk 5 is
// the first above 40 and leaves 5. Six pops fill 6 * 40 = 240 cache rows; the seventh would make
// 280, above 264, and brings the compression. Over 40 chunks 360 rows arrive, of which eight pops
// take 320.
TEST(Nemotron3StateUpdaterTest, FastChunksOverflowTheFifoAtChunkFiveAndCompressAtTheSeventhOverflow) {
    const auto config = Nemotron3Config::fast;
    const Nemotron3StateUpdater updater(config, silence());
    Nemotron3StreamingState state(config);
    std::mt19937 random(7);
    int overflows = 0, firstOverflowChunk = 0;
    for (int chunk = 1; chunk <= 40; ++chunk) {
        const auto before = state;
        const auto output = scripted(config, state, random);
        // 13 valid frames less 0 left and 4 right context frames leave the core of nine.
        const auto result = updater.update(state, output.embeddings, 13, output.predictions, output.highRes, 0, 4);
        SCOPED_TRACE(chunk);
        // The result is the 10 ms rows of the chunk's nine core frames.
        const auto first = u * (before.spkcacheLength + before.fifoLength) * n;
        ASSERT_EQ(result.frameCount, 72);
        EXPECT_EQ(result.numSpeakers, 8);
        EXPECT_TRUE(
            std::equal(result.probabilities.begin(), result.probabilities.end(), output.highRes.begin() + first));
        EXPECT_TRUE(zeroFrom(state.fifo, state.fifoLength, D));
        EXPECT_TRUE(zeroFrom(state.fifoPreds, state.fifoLength, n));
        EXPECT_TRUE(zeroFrom(state.spkcache, state.spkcacheLength, D));
        // Exactly 40 rows still fit: the last chunk takes the FIFO from 31 to 40 without a pop.
        if (before.fifoLength + 9 <= 40) {
            EXPECT_EQ(state.fifoLength, before.fifoLength + 9);
            EXPECT_EQ(state.spkcacheLength, before.spkcacheLength);
            continue;
        }
        ++overflows;
        if (overflows == 1) {
            firstOverflowChunk = chunk;
            EXPECT_EQ(before.fifoLength + 9, 45);
        }
        // A pop takes 40 rows however small the excess: at chunk 9 the FIFO goes from 32 + 9 = 41
        // to 1.
        EXPECT_EQ(state.fifoLength, before.fifoLength + 9 - 40);
        if (overflows < 7) {
            EXPECT_EQ(state.spkcacheLength, 40 * overflows);
            EXPECT_FALSE(state.spkcacheCompressed);
            // The popped rows are the oldest of the FIFO rows followed by the core, in order.
            std::vector<float> combined(before.fifo.begin(), before.fifo.begin() + before.fifoLength * D);
            combined.insert(combined.end(), output.embeddings.begin(), output.embeddings.begin() + 9 * D);
            EXPECT_TRUE(std::equal(combined.begin(), combined.begin() + 40 * D,
                                   state.spkcache.begin() + before.spkcacheLength * D));
        } else {
            // The eighth pop meets a full cache, 264 + 40 rows, and must end at 264 again.
            EXPECT_EQ(state.spkcacheLength, 264);
            EXPECT_TRUE(state.spkcacheCompressed);
            if (overflows == 7) {
                EXPECT_FALSE(before.spkcacheCompressed);
            }
        }
    }
    EXPECT_EQ(firstOverflowChunk, 5);
    EXPECT_GE(overflows, 8);
}

// The left context of 2 uses up a length of 2, and length 0 holds nothing, so neither leaves a
// core frame. The update then returns no rows and moves the 18 FIFO rows to the cache, although 18
// is far below the 40 at which the FIFO overflows.
TEST(Nemotron3StateUpdaterTest, AChunkWithoutValidCoreMovesTheWholeFifo) {
    auto config = Nemotron3Config::fast;
    config.chunkLeftContext = 2;
    const Nemotron3StateUpdater updater(config, silence());
    Nemotron3StreamingState state(config);
    std::mt19937 random(3);
    // Two chunks of 15 - 2 - 4 = 9 core frames put 18 rows in the FIFO and leave the cache empty.
    for (int chunk = 0; chunk < 2; ++chunk) {
        const auto output = scripted(config, state, random);
        updater.update(state, output.embeddings, 15, output.predictions, output.highRes, 2, 4);
    }
    ASSERT_EQ(state.fifoLength, 18);
    for (const std::int64_t length : {2, 0}) {
        auto moved = state;
        const auto output = scripted(config, moved, random);
        const auto result = updater.update(moved, output.embeddings, length, output.predictions, output.highRes, 2, 4);
        EXPECT_EQ(result.frameCount, 0);
        EXPECT_TRUE(result.probabilities.empty());
        EXPECT_EQ(moved.fifoLength, 0);
        EXPECT_EQ(moved.spkcacheLength, 18);
        // With zero rows in use the check covers the whole buffer, so moved rows must be cleared
        // and not just uncounted.
        EXPECT_TRUE(zeroFrom(moved.fifo, 0, D));
        EXPECT_TRUE(zeroFrom(moved.fifoPreds, 0, n));
        EXPECT_TRUE(std::equal(state.fifo.begin(), state.fifo.begin() + 18 * D, moved.spkcache.begin()));
        // The stored probabilities are the model's fresh ones of the FIFO rows.
        EXPECT_TRUE(
            std::equal(output.predictions.begin(), output.predictions.begin() + 18 * n, moved.spkcachePreds.begin()));
    }
    // A valid length beyond the chunk is capped at its core.
    const auto output = scripted(config, state, random);
    EXPECT_EQ(updater.update(state, output.embeddings, 99, output.predictions, output.highRes, 2, 4).frameCount, 72);
}

// Slot 7 never gets above 0.1 here. After the first compression the quiet slot must still have its
// silence row like the other seven, and silence rows must carry a probability of 0 for all eight
// slots.
TEST(Nemotron3StateUpdaterTest, ASpeakerThatNeverSpokeKeepsOnlyItsSilenceRow) {
    const auto config = Nemotron3Config::fast;
    const auto quiet = silence();
    const Nemotron3StateUpdater updater(config, quiet);
    Nemotron3StreamingState state(config);
    std::mt19937 random(11);
    // Ends with the seventh overflow, at chunk 32: the lengths depend on the chunk sizes and not
    // on the drawn values.
    while (!state.spkcacheCompressed) {
        const auto output = scripted(config, state, random, 7.0f / 8.0f); // speaker 7 always below 0.1
        updater.update(state, output.embeddings, 13, output.predictions, output.highRes, 0, 4);
    }
    int silenceRows = 0;
    for (std::int64_t r = 0; r < 264; ++r) {
        const auto row = state.spkcache.begin() + r * D;
        const auto preds = state.spkcachePreds.begin() + r * n;
        EXPECT_LE(preds[7], 0.5f) << r;
        if (std::equal(quiet.begin(), quiet.end(), row)) {
            ++silenceRows;
            EXPECT_TRUE(std::all_of(preds, preds + n, [](float p) { return p == 0.0f; }));
        }
    }
    EXPECT_EQ(silenceRows, 8); // one reserved row per speaker slot
}

TEST(Nemotron3StateUpdaterTest, OutputsShorterThanTheUpdateReadsAreRejectedWithTheStateUnchanged) {
    const auto config = Nemotron3Config::fast;
    std::mt19937 random(5);
    Nemotron3StreamingState state(config);
    const Nemotron3StateUpdater updater(config, silence());
    // Three chunks give 27 FIFO rows, so the state compared after a throw is not the empty one.
    for (int chunk = 0; chunk < 3; ++chunk) {
        const auto output = scripted(config, state, random);
        updater.update(state, output.embeddings, 13, output.predictions, output.highRes, 0, 4);
    }
    const auto output = scripted(config, state, random);
    const auto cut = [](std::vector<float> values, std::size_t by) {
        values.resize(values.size() - by);
        return values;
    };
    struct Case {
        const char* name;
        std::vector<float> embeddings, predictions, highRes;
        std::int64_t lc, rc;
    };
    // A cut removes the four right-context frames and one value more, which leaves the last core
    // frame one value short. In the last case contexts of 10 + 4 exceed the 13 valid frames.
    const Case cases[] = {
        {"predictions", output.embeddings, cut(output.predictions, 4 * n + 1), output.highRes, 0, 4},
        {"high resolution", output.embeddings, output.predictions, cut(output.highRes, 4 * u * n + 1), 0, 4},
        {"embeddings", cut(output.embeddings, 4 * D + 1), output.predictions, output.highRes, 0, 4},
        {"negative context", output.embeddings, output.predictions, output.highRes, -1, 4},
        {"contexts beyond the chunk", output.embeddings, output.predictions, output.highRes, 10, 4},
    };
    for (const auto& c : cases) {
        auto copy = state;
        EXPECT_THROW(updater.update(copy, c.embeddings, 13, c.predictions, c.highRes, c.lc, c.rc), Nemotron3Error)
            << c.name;
        EXPECT_EQ(copy, state) << c.name;
    }
    auto copy = state;
    // The constructor takes the 511 values; it is update that refuses them. This chunk would bring
    // the FIFO to 27 + 9 = 36 rows, so the length is checked even when nothing overflows.
    const Nemotron3StateUpdater shortSilence(config, std::vector<float>(511, 0.0f));
    try {
        shortSilence.update(copy, output.embeddings, 13, output.predictions, output.highRes, 0, 4);
        ADD_FAILURE() << "a short silence embedding was accepted";
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.errorCase(), Nemotron3Error::Case::invalidState);
        EXPECT_NE(std::string(error.what()).find("silence embedding"), std::string::npos) << error.what();
    }
    EXPECT_EQ(copy, state);
}

TEST(Nemotron3StateUpdaterTest, TheSharedCompressionTakesTheNemotronFormsAsParameters) {
    using Updater = SortformerStateUpdater;
    // Both complement terms agree on [0, 1]; below 0 they differ, which shows in the frame's
    // other speakers (a speaker's own complement term cancels out of its score).
    const std::vector<float> probabilities{0.0f, 0.1f, 0.5f, 0.74f, 0.9f, 1.0f, -0.5f, 0.2f};
    // Four frames of two speakers, row by row. Value 6 is the -0.5 and value 7 its frame's other
    // speaker, so the loop covers the three frames inside [0, 1] and the last check takes value 7
    // alone.
    const auto clamped = Updater::getLogPredScores(probabilities, 4, 2, 0.25f);
    const auto floored =
        Updater::getLogPredScores(probabilities, 4, 2, 0.25f, Updater::ComplementTerm::flooredComplement);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(clamped[i], floored[i], 1e-6f) << i;
    EXPECT_GT(std::abs(clamped[7] - floored[7]), 0.1f);

    // With the Nemotron bonus rule a negative bonus is no bonus; in the Sortformer form it is subtracted.
    constexpr std::int64_t frames = 12, speakers = 2, width = 3;
    std::vector<float> embeddings(frames * width), preds(frames * speakers);
    // Rows hold their frame number, so comparing compressed embeddings compares which frames were
    // kept. The quiet value of -1 matches no frame.
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int64_t d = 0; d < width; ++d)
            embeddings[f * width + d] = static_cast<float>(f);
        preds[f * speakers] = 0.6f + 0.01f * static_cast<float>(f % 5);
        preds[f * speakers + 1] = 0.3f;
    }
    Updater::Compression how{.speakers = speakers,
                             .width = width,
                             .capacity = 8,
                             .silenceFramesPerSpeaker = 1,
                             .maxIndex = 99999,
                             .predScoreThreshold = 0.25f,
                             .scoresBoostLatest = -5.0f,
                             .strongBoostRate = 0.75f,
                             .weakBoostRate = 1.5f,
                             .minPosScoresRate = 0.5f,
                             .complement = Updater::ComplementTerm::flooredComplement,
                             .latestBonus = Updater::LatestBonus::positiveOnFinite};
    const std::vector<float> quiet(width, -1.0f);
    // The same input runs three times: a bonus of -5 under the positive-only rule must keep the
    // same frames as a bonus of 0, and under the always rule different ones. `how` is changed
    // between the calls, so their order matters.
    const auto negative = Updater::compress(embeddings, preds, frames, quiet, how);
    how.scoresBoostLatest = 0;
    const auto none = Updater::compress(embeddings, preds, frames, quiet, how);
    EXPECT_EQ(negative.embeddings, none.embeddings);
    how.scoresBoostLatest = -5.0f;
    how.latestBonus = Updater::LatestBonus::always;
    EXPECT_NE(Updater::compress(embeddings, preds, frames, quiet, how).embeddings, none.embeddings);
}

} // namespace
} // namespace norvox
