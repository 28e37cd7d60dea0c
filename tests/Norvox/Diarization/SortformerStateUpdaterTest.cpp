/*
 * Checks the streaming configuration, its error texts and the updater that carries embeddings from
 * a chunk to the FIFO and on to the speaker cache. The Stream helper builds the chunk and the
 * predictions a model would return for the current state, then passes both to streamingUpdate(),
 * which changes that state. Core frames enter the FIFO; when it overflows, a period of its oldest
 * frames moves to the cache, and a cache above its capacity is compressed. Bad input has to be
 * refused before the state changes, so the error tests inspect the state after the throw as well.
 */
#include "Norvox/Diarization/SortformerStateUpdater.hpp"

#include "Norvox/Diarization/SortformerError.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace norvox {
namespace {

using Variant = ModelNames::Sortformer::Variant;

TEST(SortformerConfigTest, TheInitialiserClampsThreeSizes) {
    // chunkLen is at least 1. spkcacheLen is at least (1 + silence frames) * 4 speakers, so 4 * 4
    // = 16 by default and 4 without silence frames. The update period lies between chunkLen and
    // fifoLen + chunkLen: 1000 becomes 40 + 6 = 46 and 2 becomes 6. With a FIFO of -20 the upper
    // bound falls to -14, below the lower one, and the lower one wins.
    const struct {
        SortformerConfigOptions options;
        std::int64_t chunkLen, spkcacheLen, period;
    } cases[] = {
        {{.chunkLen = 0}, 1, 188, 31},
        {{.chunkLen = -5}, 1, 188, 31},
        {{.chunkLen = 1}, 1, 188, 31},
        {{.spkcacheLen = 10}, 6, 16, 31},
        {{.spkcacheLen = 2, .spkcacheSilFramesPerSpk = 0}, 6, 4, 31},
        {{.spkcacheUpdatePeriod = 1000}, 6, 188, 46},
        {{.spkcacheUpdatePeriod = 2}, 6, 188, 6},
        {{.fifoLen = -20, .spkcacheUpdatePeriod = 31}, 6, 188, 6},
    };
    for (const auto& c : cases) {
        const SortformerConfig config(c.options);
        EXPECT_EQ(config.chunkLen, c.chunkLen);
        EXPECT_EQ(config.spkcacheLen, c.spkcacheLen);
        EXPECT_EQ(config.spkcacheUpdatePeriod, c.period);
        EXPECT_FLOAT_EQ(config.frameDurationSeconds(), 0.08f);
    }
    // One more than this count does not fit into 64 bits, so the minimum cache size cannot be
    // computed; the constructor throws instead of wrapping.
    EXPECT_THROW(SortformerConfig({.spkcacheSilFramesPerSpk = std::numeric_limits<std::int64_t>::max()}),
                 SortformerError);
}

TEST(SortformerConfigTest, PresetsAndTheirCompatibility) {
    EXPECT_EQ(SortformerConfig::defaultValue(), SortformerConfig::fastV2_1());
    EXPECT_EQ(SortformerConfig(SortformerConfigOptions{}), SortformerConfig::defaultValue());
    EXPECT_TRUE(SortformerConfig::defaultValue().isCompatible(SortformerConfig::fastV2()));
    EXPECT_FALSE(SortformerConfig::defaultValue().isCompatible(SortformerConfig::balancedV2()));
    // Compatibility looks at the total chunk length and not at how it is split: 2 + 5 + 7 frames
    // are 14, as are the default 1 + 6 + 7.
    const SortformerConfig split({.chunkLen = 5, .chunkLeftContext = 2});
    EXPECT_TRUE(split.isCompatible(SortformerConfig::defaultValue()));
    const struct {
        SortformerConfig config;
        std::int64_t melFrames, core;
    } presets[] = {
        {SortformerConfig::fastV2(), 112, 48},
        {SortformerConfig::balancedV2_1(), 112, 48},
        {SortformerConfig::efficientV2_1(), 264, 200},
        {SortformerConfig::highContextV2(), 3048, 2720},
        {SortformerConfig::highContextV2_1(), 3048, 2720},
    };
    // Both sizes are in mel frames, 8 to an encoder frame, and the first includes the contexts.
    // For the fast preset that is (1 + 6 + 7) * 8 = 112 with a core of 6 * 8 = 48.
    for (const auto& p : presets) {
        EXPECT_EQ(p.config.chunkMelFrames(), p.melFrames);
        EXPECT_EQ(p.config.coreFrames(), p.core);
    }
    EXPECT_EQ(SortformerConfig::balancedV2().fifoLen, 188);
    EXPECT_EQ(SortformerConfig::balancedV2().spkcacheUpdatePeriod, 144);
    EXPECT_EQ(SortformerConfig::highContextV2_1().modelVariant, Variant::highContextV2_1);
}

TEST(SortformerErrorTest, DescriptionsArePrefixAndPayload) {
    EXPECT_STREQ(SortformerError::inferenceFailed("Missing speaker_preds").what(),
                 "Inference failed: Missing speaker_preds");
    // An empty payload leaves the prefix with its colon and trailing space.
    EXPECT_STREQ(SortformerError::insufficientPredsLength("").what(), "Insufficient preds length: ");
    EXPECT_STREQ(SortformerError::notInitialized().what(),
                 "Sortformer diarizer not initialized. Call initialize() first.");
    EXPECT_STREQ(SortformerError::invalidAudioData().what(), "Invalid audio data provided.");
    EXPECT_EQ(SortformerError::modelLoadFailed("x").errorCase(), SortformerError::Case::modelLoadFailed);
}

// Feeds chunks of the default geometry: core 6, left context 1 (none on the first), right 7.
// Frame probabilities and embedding rows come from the frame's position in the stream.
class Stream {
public:
    explicit Stream(SortformerConfig config = SortformerConfig::defaultValue())
        : config_(config), updater_(config), state_(config) {}

    // Builds one model output and feeds it to the updater. The rows must be in the order cache,
    // FIFO, chunk, because the updater finds each part by the lengths in the state.
    // `probabilities` has to return at least numSpeakers values, since that many are copied from
    // its result.
    StreamingUpdateResult next(const std::function<std::vector<float>(std::int64_t frame)>& probabilities) {
        const auto lc = chunks_ == 0 ? 0 : config_.chunkLeftContext;
        const auto rc = config_.chunkRightContext;
        const auto frames = lc + config_.chunkLen + rc;
        std::vector<float> chunk, preds;
        const auto n = static_cast<std::size_t>(config_.numSpeakers);
        // The cache and FIFO frames are scored as the first frames of the stream (any values do).
        for (std::int64_t f = 0; f < state_.spkcacheLength + state_.fifoLength; ++f) {
            const auto p = probabilities(f);
            preds.insert(preds.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
        }
        for (std::int64_t f = 0; f < frames; ++f) {
            // Consecutive chunks overlap: the first covers positions 0 to 12, the second starts at
            // 1 * 6 - 1 = 5 and ends at 18. The left-context row thus repeats a frame that was
            // already in the previous core.
            const auto position = chunks_ * config_.chunkLen - lc + f;
            const auto p = probabilities(position);
            preds.insert(preds.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
            chunk.insert(chunk.end(), static_cast<std::size_t>(config_.preEncoderDims), static_cast<float>(position));
        }
        ++chunks_;
        return updater_.streamingUpdate(state_, chunk, preds, lc, rc);
    }
    const SortformerStreamingState& state() const { return state_; }
    SortformerStreamingState& state() { return state_; }
    const SortformerStateUpdater& updater() const { return updater_; }

private:
    SortformerConfig config_;
    SortformerStateUpdater updater_;
    SortformerStreamingState state_;
    std::int64_t chunks_ = 0;
};

std::vector<float> speakerZero(std::int64_t) { return {0.9f, 0.05f, 0.05f, 0.0f}; }

TEST(SortformerStateUpdaterTest, TheFirstChunkFillsTheFifo) {
    Stream stream;
    // The first speaker's probability is the frame position, so the values checked below tell
    // which frames landed where.
    const auto result = stream.next([](std::int64_t f) { return std::vector<float>{static_cast<float>(f), 0, 0, 0}; });
    ASSERT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    // Index 4 is the first speaker of frame 1. The tentative part begins at frame 6, right after
    // the core.
    EXPECT_EQ(result.confirmed[4], 1.0f);
    EXPECT_EQ(result.tentative[0], 6.0f);
    EXPECT_EQ(stream.state().fifoLength, 6);
    EXPECT_EQ(*stream.state().fifoPreds, result.confirmed);
    EXPECT_EQ(stream.state().fifo.size(), 6u * 512);
}

TEST(SortformerStateUpdaterTest, ShortOutputsNameWhatIsMissing) {
    const SortformerStateUpdater updater(SortformerConfig::defaultValue());
    // 14 frames are the left context, core and right context of a later chunk, 1 + 6 + 7.
    const std::vector<float> chunk(std::size_t{14} * 512, 0.0f);
    const struct {
        std::size_t preds;
        const char* text;
    } cases[] = {
        {52,
         "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 56 > 52"},
        {24, "Insufficient preds length: Not enough predictions for chunk in streaming update: 28 > 24"},
    };
    // Context and core need (1 + 6) * 4 = 28 predictions, the right context brings that to 56.
    // With 52 the first check passes and the tentative one fails; with 24 the first fails already.
    for (const auto& c : cases) {
        SortformerStreamingState state(SortformerConfig::defaultValue());
        try {
            updater.streamingUpdate(state, chunk, std::vector<float>(c.preds, 0.5f), 1, 7);
            FAIL() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
        EXPECT_EQ(state.fifoLength, 0);
    }
    // With 6 frames in the FIFO the output must cover them before anything else.
    Stream stream;
    stream.next(speakerZero);
    try {
        // The FIFO alone needs 6 * 4 = 24 values, so 20 fail before the chunk is looked at. The
        // length must still be 6 afterwards.
        stream.updater().streamingUpdate(stream.state(), chunk, std::vector<float>(20, 0.5f), 1, 7);
        FAIL() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_STREQ(error.what(),
                     "Insufficient preds length: Not enough predictions for FIFO in streaming update: 24 > 20");
    }
    EXPECT_EQ(stream.state().fifoLength, 6);
}

TEST(SortformerStateUpdaterTest, ANegativeRightContextIsShortOfChunkEmbeddings) {
    const SortformerStateUpdater updater(SortformerConfig::defaultValue());
    // 64 rows are more than the largest case asks for, which keeps a shortage of predictions from
    // hiding the error under test.
    const std::vector<float> preds(std::size_t{64} * 4, 0.5f);
    const struct {
        std::size_t chunkValues;
        std::int64_t rc;
        const char* text;
    } cases[] = {
        {14 * 512, -1, "Not enough chunk embeddings for streaming update: 7680 > 7168"},
        {14 * 512, -14, "Not enough chunk embeddings for streaming update: 14336 > 7168"},
        // A partial frame is no frame: 13 whole frames, and the context announces 14.
        {14 * 512 - 1, -1, "Not enough chunk embeddings for streaming update: 7168 > 7167"},
    };
    // The core is what remains after both contexts, so a negative right context makes it longer
    // than the chunk. With 14 frames and -1 the core is 14 - 1 + 1 = 14; together with the left
    // context that is 15 rows, or 7680 values, of which 7168 exist. With -14 it is 28 rows.
    for (const auto& c : cases) {
        SortformerStreamingState state(SortformerConfig::defaultValue());
        const std::vector<float> chunk(c.chunkValues, 1.0f);
        try {
            updater.streamingUpdate(state, chunk, preds, 1, c.rc);
            FAIL() << "no error for " << c.rc;
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.errorCase(), SortformerError::Case::insufficientChunkLength);
            EXPECT_EQ(std::string(error.what()), std::string("Insufficient chunk length: ") + c.text);
        }
        EXPECT_EQ(state.fifoLength, 0);
        EXPECT_TRUE(state.fifo.empty());
        EXPECT_FALSE(state.fifoPreds);
    }
}

TEST(SortformerStateUpdaterTest, ImpossibleArgumentsAreRefusedBeforeTheStateChanges) {
    // Fields set after construction bypass the constructor's clamping, so the updater has to check
    // them itself.
    SortformerConfig noWidth;
    noWidth.preEncoderDims = 0;
    SortformerConfig loose;
    loose.predScoreThreshold = std::numeric_limits<float>::quiet_NaN();
    SortformerConfig negativeCache;
    negativeCache.spkcacheLen = -5;
    SortformerStreamingState cleaned(SortformerConfig::defaultValue());
    // A state is not usable after cleanup(); the updater has to report that and not read the
    // silence values.
    cleaned.cleanup();
    // Both sizes fit the contexts 1 and 7, so the value named in the case is what gets refused.
    // Contexts of 8 + 7 are impossible because they exceed the 14 frames. Subtracting the smallest
    // 64-bit integer would overflow, so that right context is an invalid state and not a chunk
    // that is too short.
    const std::vector<float> chunk(std::size_t{14} * 512, 0.0f), preds(56, 0.5f);
    const struct {
        SortformerConfig config;
        SortformerStreamingState state;
        std::int64_t lc, rc;
        const char* names;
    } cases[] = {
        {noWidth, SortformerStreamingState(noWidth), 1, 7, "preEncoderDims 0"},
        {SortformerConfig::defaultValue(), SortformerStreamingState(SortformerConfig::defaultValue()), -1, 7,
         "left context -1"},
        {SortformerConfig::defaultValue(), SortformerStreamingState(SortformerConfig::defaultValue()), 8, 7,
         "contexts 8 + 7"},
        {loose, SortformerStreamingState(loose), 1, 7, "predScoreThreshold nan"},
        {SortformerConfig::defaultValue(), cleaned, 1, 7, "silence values"},
        {negativeCache, SortformerStreamingState(negativeCache), 1, 7, "speaker-cache sizes -5"},
        {SortformerConfig::defaultValue(), SortformerStreamingState(SortformerConfig::defaultValue()), 1,
         std::numeric_limits<std::int64_t>::min(), "right context -9223372036854775808"},
    };
    // The case is copied because the update needs a state it can change, and the same copy is
    // inspected after the throw.
    for (auto c : cases) {
        try {
            SortformerStateUpdater(c.config).streamingUpdate(c.state, chunk, preds, c.lc, c.rc);
            FAIL() << c.names;
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.errorCase(), SortformerError::Case::invalidState);
            EXPECT_NE(std::string(error.what()).find(c.names), std::string::npos) << error.what();
        }
        EXPECT_EQ(c.state.fifoLength, 0);
        EXPECT_FALSE(c.state.fifoPreds);
    }
}

TEST(SortformerStateUpdaterTest, AnOverflowingFifoMovesAPeriodAndLearnsSilence) {
    Stream stream;
    // Seven chunks: the FIFO reaches 42 and 31 frames move; frames 0 and 1 are silent.
    for (int i = 0; i < 6; ++i)
        stream.next(speakerZero);
    auto& state = stream.state();
    // After six chunks the FIFO holds 36 frames, still within its 40. Rows 0 and 1 get the values
    // 1 and 3, so their mean of 2 cannot come from one row alone.
    std::fill(state.fifo.begin(), state.fifo.begin() + 512, 1.0f);
    std::fill(state.fifo.begin() + 512, state.fifo.begin() + 1024, 3.0f);
    // The cache is still empty, so Stream asks for positions 0 and 1 when it scores the first two
    // FIFO rows. It is this new score, and not the one from the chunk that brought them, that
    // makes them silent.
    stream.next([](std::int64_t f) { return f < 2 ? std::vector<float>(4, 0.01f) : speakerZero(f); });
    EXPECT_EQ(state.fifoLength, 11);
    EXPECT_EQ(state.spkcacheLength, 31);
    // With 31 of 188 frames the cache has not been compressed, and it holds no predictions of its
    // own yet.
    EXPECT_FALSE(state.spkcachePreds);
    EXPECT_EQ(state.silenceFrameCount, 2);
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 2.0f));

    // FIFO 39 + a core of 6: 31 frames move, 14 stay.
    Stream full(SortformerConfig({.spkcacheLen = 1000}));
    // A FIFO of 39 cannot be reached in steps of 6, so the state is set by hand. Rows, length and
    // predictions have to agree. The large cache keeps compression out of the picture.
    full.state().fifo.assign(std::size_t{39} * 512, 0.0f);
    full.state().fifoLength = 39;
    full.state().fifoPreds = std::vector<float>(std::size_t{39} * 4, 0.5f);
    full.next(speakerZero);
    // 45 frames exceed the FIFO by 5, yet a whole period of 31 moves, which leaves room for
    // several more chunks.
    EXPECT_EQ(full.state().fifoLength, 14);
    EXPECT_EQ(full.state().spkcacheLength, 31);
}

TEST(SortformerStateUpdaterTest, AHundredChunksKeepTheCacheAtItsCapacity) {
    Stream stream;
    std::vector<std::int64_t> lengths; // of the cache after each chunk
    // 100 chunks bring 600 frames, which take 19 moves of 31. The cache is full at the seventh, so
    // the other twelve show that repeated compression keeps its length.
    for (int chunk = 1; chunk <= 100; ++chunk) {
        // Speakers 0 and 1 take turns every 40 frames; 2 and 3 stay silent.
        stream.next([](std::int64_t f) {
            return (f / 40) % 2 == 0 ? std::vector<float>{0.9f, 0.05f, 0.0f, 0.0f}
                                     : std::vector<float>{0.05f, 0.9f, 0.0f, 0.0f};
        });
        lengths.push_back(stream.state().spkcacheLength);
    }
    EXPECT_EQ(lengths[5], 0);
    EXPECT_EQ(lengths[6], 31); // the first overflow, at chunk 7
    // Six moves of 31 frames, the seventh (217 frames) compressed to 188, which then holds.
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    EXPECT_EQ(lengths, (std::vector<std::int64_t>{0, 31, 62, 93, 124, 155, 186, 188}));
    // Since the first compression the cache has its own predictions, which must keep one row per
    // cached frame.
    EXPECT_EQ(stream.state().spkcachePreds->size(), 188u * 4);
    EXPECT_EQ(stream.state().spkcache.size(), 188u * 512);
}

TEST(SortformerStateUpdaterTest, SilentSpeakersHoldOnlyTheirSilenceSlots) {
    // A cache of 16 frames: per speaker a quota of 1 frame besides 3 silence slots.
    Stream stream(SortformerConfig(
        {.chunkLeftContext = 0, .chunkRightContext = 0, .fifoLen = 4, .spkcacheLen = 16, .spkcacheUpdatePeriod = 6}));
    // Each chunk of 6 overflows the FIFO of 4 and moves on whole. The cache goes 6, 12, then 18,
    // which is compressed to 16; the last two chunks reach 22 and are compressed again.
    for (int i = 0; i < 5; ++i)
        stream.next(speakerZero);
    const auto& state = stream.state();
    ASSERT_EQ(state.spkcacheLength, 16);
    int speech = 0;
    for (std::size_t j = 0; j < 16; ++j) {
        const float* p = state.spkcachePreds->data() + j * 4;
        // Frames scored by speakerZero have 0.9 in the first place, so a row of zeros can only be
        // a silence slot.
        const bool silence = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
        // Speaker 0's frames come first, then 3 silence slots for each of the four speakers.
        EXPECT_EQ(silence, j >= 4) << j;
        speech += silence ? 0 : 1;
    }
    // 4 speakers with 3 silence slots each take 12 of the 16 places. The remaining 4 go to speaker
    // 0, beyond its quota of 1, because the others have no speech to offer.
    EXPECT_EQ(speech, 4);
}

TEST(SortformerStateUpdaterTest, SelectionsPreferTheEarlierOfEqualScores) {
    // Two speakers, three frames; speaker 1 has two equal top scores.
    std::vector<float> scores{1.0f, 2.0f, 0.5f, 2.0f, -std::numeric_limits<float>::infinity(), 0.1f};
    // Scores are stored frame by frame, so speaker 1 owns indices 1, 3 and 5. Its best score of 2
    // occurs in frames 0 and 1, and the single boost of 10 goes to frame 0. Minus infinity stays
    // as it is.
    SortformerStateUpdater::boostTopKScores(scores, 3, 2, 1, 10.0f);
    EXPECT_EQ(scores, (std::vector<float>{11.0f, 12.0f, 0.5f, 2.0f, -std::numeric_limits<float>::infinity(), 0.1f}));
    const std::vector<float> candidates{1.0f, 5.0f, 5.0f, 0.0f, -std::numeric_limits<float>::infinity(), 5.0f};
    // The four best are the three fives and the 1. Frames are numbered speaker by speaker, 3
    // apiece, which gives positions 0, 1, 3 and 5; the remainder by 3 turns them into frames 0, 1,
    // 0 and 2.
    const auto top = SortformerStateUpdater::getTopKIndices(candidates, 3, 2, 4, 1, 99999);
    // Kept in cache order: speaker 0 frames 0 and 1, speaker 1 frames 0 and 2; frame 2 is the
    // reserved silence frame.
    EXPECT_EQ(top.indices, (std::vector<std::int64_t>{0, 1, 0, 0}));
    EXPECT_EQ(top.isDisabled, (std::vector<bool>{false, false, false, true}));
    // No frames and nothing to select give an empty result and no error.
    EXPECT_TRUE(SortformerStateUpdater::getTopKIndices(std::vector<float>{}, 0, 2, 0, 0, 99999).indices.empty());
    const auto sigmoid = SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f, 100.0f});
    // Exact comparison works here: at 100 the sigmoid differs from 1 by about e^-100, far below
    // what a float can hold.
    EXPECT_EQ(sigmoid, (std::vector<float>{0.5f, 1.0f}));
}

} // namespace
} // namespace norvox
