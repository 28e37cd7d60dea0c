/*
 * Streams scripted audio through an engine and compares what comes out with what the fake models
 * recorded while it ran. Each test loads an engine from a folder written for its spec, appends
 * samples and processes the buffered audio. It then reads the transcript and timings from the
 * engine and the mel inputs, cache lengths and decoder calls from `kinds.log()`. The fixture's
 * `loaded()` clears that log after loading, so runs counted here start with the first streamed
 * chunk. The small geometry decodes four encoder frames of 1280 samples at a time, so the clips
 * are mostly padded with silence to a multiple of four frames.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Streaming/NemotronMelExtractor.hpp"
#include "tests/Norvox/Streaming/NemotronEngineFixture.hpp"

#include <cmath>

namespace nemotrontest {
namespace {

using norvox::ASRError;
using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

// Column `column` of a [1, bands, frames] array.
std::vector<float> melColumn(const Array& mel, std::int64_t column) {
    std::vector<float> values;
    for (std::int64_t band = 0; band < mel->shape()[1]; ++band)
        values.push_back(static_cast<float>(mel->value({0, band, column})));
    return values;
}

TEST_F(NemotronEngineTest, EncoderReadsTheMelCacheThenTheChunk) {
    // The built-in geometry takes 35840 samples per chunk, which is 28 encoder frames of 1280
    // samples. The 56 frames scripted below are therefore exactly two chunks, with nothing left in
    // the buffer.
    auto engine = loaded(builtIn());
    auto clip = nemotron::scriptedAudio();
    for (int frame = 0; frame < 56; ++frame)
        frame % 3 == 0 ? clip.token(frame % 50) : clip.silence();
    const auto samples = clip.samples();
    stream(*engine, samples);
    ASSERT_EQ(kinds.log().encoderRuns(), 2);

    norvox::NemotronMelExtractor extractor(128);
    // One column is made per 160 samples plus one more: 35840 / 160 + 1 = 225. The encoder input
    // has room for 9 cached columns and 224 new ones, 233 in total, so column 224 is not part of
    // the first input.
    const auto first = extractor.melSpectrogram(std::span(samples).first(35840));
    ASSERT_EQ(first->shape()[2], 225);
    const auto mels = kinds.log().mels();
    const std::vector<float> zeros(128, 0.0f);
    for (std::int64_t column = 0; column < 233; ++column) {
        SCOPED_TRACE(column);
        // After a reset: 9 zero columns, then frames 0-223.
        EXPECT_EQ(melColumn(mels[0], column), column < 9 ? zeros : melColumn(first, column - 9));
    }
    // The second chunk's cache is the tail of all 225 columns, frames 216 to 224. It includes the
    // one column that the first encoder input left out.
    for (std::int64_t column = 0; column < 9; ++column)
        EXPECT_EQ(melColumn(mels[1], column), melColumn(first, 216 + column)) << column;
    // "cache_len" starts at 1 and then follows the encoder's own output.
    EXPECT_EQ(kinds.log().cacheLengths(), (std::vector<std::int64_t>{1, 2}));

    // The log is not cleared here, so index 2 below is the first encoder run after the reset. Its
    // cache must be zeros again, and the cache lengths run 1, 2 a second time.
    engine->reset();
    stream(*engine, samples);
    EXPECT_EQ(melColumn(kinds.log().mels()[2], 0), zeros);
    EXPECT_EQ(kinds.log().cacheLengths().back(), 2);
}

TEST_F(NemotronEngineTest, BlankChunksKeepTheDecoderStateButAdvanceTime) {
    auto engine = loaded();
    Partials partials;
    partials.attach(*engine);
    // Chunk 1: token 7 on frame 2; chunk 2 silent; chunk 3: token 9 on frame 1.
    auto clip = nemotron::scriptedAudio();
    // The groups make three chunks of four frames: 2 + 1 + 1, then 4, then 1 + 1 + 2. Token 9 lies
    // on frame 4 + 4 + 1 = 9 of the stream, which is the start frame expected below.
    clip.silence(2).token(7).silence(1).silence(4).silence(1).token(9).silence(2);
    stream(*engine, clip.samples());
    EXPECT_EQ(engine->getPartialTranscript(), "w7 w9");
    EXPECT_EQ(startFrames(engine->getTokenTimings()), (std::vector<long>{2, 9}));
    // No callback for the silent chunk.
    EXPECT_EQ(partials.texts, (std::vector<std::string>{"w7", "w7 w9"}));

    // Every later step fed token 7 with the state of the step that emitted it (the one fed the
    // blank), until token 9 came: the blank steps' states were dropped.
    const auto calls = kinds.log().decoderCalls();
    std::size_t after = 0;
    while (after < calls.size() && calls[after].token != 7)
        ++after;
    // Without this check, a log that holds no call fed token 7 would let the next loop pass
    // without comparing anything.
    ASSERT_LT(after, calls.size());
    for (std::size_t i = after; i < calls.size() && calls[i].token == 7; ++i) {
        EXPECT_EQ(calls[i].h0, 1024.0f) << i;
        EXPECT_EQ(calls[i].c0, 1024.0f) << i;
    }
    EXPECT_EQ(calls.front().token, 1024); // decoding starts from the blank
    EXPECT_EQ(calls.front().h0, 0.0f);
}

// The joint never answers with blank here, so only the limit of ten tokens per frame moves
// decoding on. One chunk of four frames then gives 40 tokens.
TEST_F(NemotronEngineTest, AFrameThatNeverEndsGivesTenTokensOfOneTime) {
    nemotron::NemotronBundleSpec spec;
    spec.alwaysToken = 5;
    auto engine = loaded(spec);
    stream(*engine, std::vector<float>(smallChunk));
    const auto timings = engine->getTokenTimings();
    ASSERT_EQ(timings.size(), 40u);
    for (std::size_t i = 0; i < timings.size(); ++i) {
        EXPECT_EQ(timings[i].tokenId, 5);
        // The timing keeps the vocabulary piece with its word-start mark, while transcripts show
        // the same token as "w5".
        EXPECT_EQ(timings[i].token, "\u2581w5");
        EXPECT_EQ(timings[i].confidence, 1.0f);
        // Rounding the index down to a multiple of ten and scaling by 0.008 gives 80 ms per frame.
        // Token 23 becomes 20, so it starts at 0.16 s, on frame 2.
        EXPECT_DOUBLE_EQ(timings[i].startTime, 0.008 * static_cast<double>(i - i % 10)); // frame i / 10
        EXPECT_DOUBLE_EQ(timings[i].endTime, timings[i].startTime + 0.08);
    }
    // The next frame goes on from the tenth token.
    EXPECT_EQ(kinds.log().decoderCalls()[10].token, 5);
}

TEST_F(NemotronEngineTest, TokensLieOnTheStreamsFrameGrid) {
    auto engine = loaded();
    // 25 silent chunks: the frame base reaches 100; then a token on frame 3.
    stream(*engine, std::vector<float>(25 * smallChunk));
    auto clip = nemotron::scriptedAudio();
    stream(*engine, clip.silence(3).token(4).samples());
    const auto timings = engine->getTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    // The token's stream frame is 100 + 3 = 103, and 103 × 0.08 s = 8.24 s. It ends one frame
    // later, at 8.32 s.
    EXPECT_NEAR(timings[0].startTime, 8.24, 1e-9);
    EXPECT_NEAR(timings[0].endTime, 8.32, 1e-9);
}

TEST_F(NemotronEngineTest, DecodesTheSameWhateverTheOutputLayout) {
    auto clip = nemotron::scriptedAudio();
    // Tokens 11 and 12 share one frame, so this is one chunk of four frames, and the next line
    // fills a second. The clip thus covers several tokens on a frame and a chunk that opens with
    // silence.
    clip.token(3).token(11, 12).silence(1).token(40);
    clip.silence(3).token(8);
    const auto samples = clip.samples();
    const auto decode = [&](const nemotron::NemotronBundleSpec& spec) {
        auto engine = loaded(spec);
        stream(*engine, samples);
        return std::pair(engine->getPartialTranscript(), engine->getTokenTimings());
    };
    const auto plain = decode({});
    // The default layout is pinned to a literal text first. Otherwise the comparisons below could
    // agree on a wrong transcript.
    EXPECT_EQ(plain.first, "w3 w11 w12 w40 w8");

    struct Case {
        const char* name;
        void (*change)(nemotron::NemotronBundleSpec&);
    };
    for (const auto& [name, change] : {
             Case{"transposed encoded", [](nemotron::NemotronBundleSpec& s) { s.transposedEncoded = true; }},
             Case{"float16 encoded", [](nemotron::NemotronBundleSpec& s) { s.encodedType = "float16"; }},
             Case{"float16 logits", [](nemotron::NemotronBundleSpec& s) { s.logitsType = "float16"; }},
             Case{"no cache outputs", [](nemotron::NemotronBundleSpec& s) { s.cacheOutputs = false; }},
             Case{"fused", [](nemotron::NemotronBundleSpec& s) { s.fused = true; }},
         }) {
        SCOPED_TRACE(name);
        nemotron::NemotronBundleSpec spec;
        change(spec);
        // The pair holds the text and the timings, so a layout that moved a token to another frame
        // would fail even with the same words.
        EXPECT_EQ(decode(spec), plain);
    }
}

TEST_F(NemotronEngineTest, TheFusedModelReplacesDecoderAndJoint) {
    nemotron::NemotronBundleSpec spec;
    spec.fused = true;
    auto engine = loaded(spec);
    EXPECT_TRUE(log.contains("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled"));
    stream(*engine, nemotron::scriptedAudio().token(6).silence(3).samples());
    EXPECT_EQ(engine->getPartialTranscript(), "w6");
    EXPECT_GT(kinds.log().fusedRuns(), 0);
    EXPECT_EQ(kinds.log().decoderRuns(), 0);
    EXPECT_EQ(kinds.log().jointRuns(), 0);
}

TEST_F(NemotronEngineTest, OldCachesStayWhenTheEncoderGivesNone) {
    nemotron::NemotronBundleSpec spec;
    spec.cacheOutputs = false;
    auto engine = loaded(spec);
    stream(*engine, std::vector<float>(3 * smallChunk));
    // With no cache output to replace it, the initial length 1 is fed to each of the three chunks.
    EXPECT_EQ(kinds.log().cacheLengths(), (std::vector<std::int64_t>{1, 1, 1}));
}

TEST_F(NemotronEngineTest, TiedScoresPickTheLowestIndex) {
    nemotron::NemotronBundleSpec spec;
    spec.tieNext = true;
    auto engine = loaded(spec);
    stream(*engine, nemotron::scriptedAudio().token(20).silence(3).samples());
    EXPECT_EQ(engine->getPartialTranscript(), "w20");
}

TEST_F(NemotronEngineTest, RefusesEncoderOutputItCannotRead) {
    struct Case {
        const char* name;
        void (*change)(nemotron::NemotronBundleSpec&);
        std::string message;
    };
    for (const auto& [name, change, message] : {
             Case{"missing", [](nemotron::NemotronBundleSpec& s) { s.encodedOutput = false; },
                  "Encoder failed to produce output"},
             Case{"int32", [](nemotron::NemotronBundleSpec& s) { s.encodedType = "int32"; },
                  "encoded must hold float32 or float16 elements"},
         }) {
        SCOPED_TRACE(name);
        nemotron::NemotronBundleSpec spec;
        change(spec);
        // The engine is built here and not through `loaded()`, because for one of the cases the
        // load itself has to throw inside a `try`.
        StreamingNemotronAsrManager engine;
        const auto folder = bundle(spec);
        // An output of the wrong element type gets through the load and is refused only when the
        // first chunk is decoded. A missing output already stops the load.
        if (spec.encodedOutput) {
            engine.loadModelsFrom(folder);
            append(engine, std::vector<float>(smallChunk));
            try {
                engine.processBufferedAudio();
                // Reached only if the call returns normally. Without it, a call that throws
                // nothing would pass unnoticed.
                ADD_FAILURE();
            } catch (const ASRError& error) {
                EXPECT_EQ(error.message(), message);
            }
        } else {
            // The load-time probe already finds no "encoded".
            try {
                engine.loadModelsFrom(folder);
                ADD_FAILURE();
            } catch (const ASRError& error) {
                EXPECT_EQ(error.message(), "Encoder probe produced no `encoded` output");
            }
        }
    }
}

TEST_F(NemotronEngineTest, AFailedChunkIsDecodedOnceOnRetry) {
    nemotron::NemotronBundleSpec spec;
    spec.failOnCall = 4; // frame 0: token 1, blank; frame 1: token 2, then the joint fails
    auto engine = loaded(spec);
    Partials partials;
    partials.attach(*engine);
    append(*engine, nemotron::scriptedAudio().token(1).token(2).silence(2).samples());
    // Tokens 1 and 2 were already chosen when the joint failed, yet neither the transcript, the
    // timings nor the callback may show them. A chunk's results appear only once the whole chunk
    // has succeeded.
    EXPECT_THROW(engine->processBufferedAudio(), std::exception);
    EXPECT_EQ(engine->getPartialTranscript(), "");
    EXPECT_TRUE(engine->getTokenTimings().empty());
    EXPECT_TRUE(partials.texts.empty());

    // The chunk stayed pending and runs again from the state before it.
    engine->processBufferedAudio();
    EXPECT_EQ(engine->getPartialTranscript(), "w1 w2");
    EXPECT_EQ(startFrames(engine->getTokenTimings()), (std::vector<long>{0, 1}));
    EXPECT_EQ(partials.texts, std::vector<std::string>{"w1 w2"});
    // Both runs were fed length 1, so the failed run did not keep the caches its encoder had
    // returned.
    EXPECT_EQ(kinds.log().cacheLengths(), (std::vector<std::int64_t>{1, 1}));
    const auto calls = kinds.log().decoderCalls();
    // The failed run made decoder calls 0 to 3, which makes call 4 the first of the retry. It
    // starts again from the blank and a zero state, not from token 2.
    EXPECT_EQ(calls[4].token, 1024);
    EXPECT_EQ(calls[4].h0, 0.0f);
    EXPECT_EQ(engine->finish(), "w1 w2");
}

} // namespace
} // namespace nemotrontest
