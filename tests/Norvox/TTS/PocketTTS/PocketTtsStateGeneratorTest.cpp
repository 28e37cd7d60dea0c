// Chunks of a state session over the "pocket_state" fake: the voice conditioned once, text
// prefill, the frame loop with its end-of-speech tail and cache budget, and the noise.
#include "Norvox/TTS/PocketTTS/PocketTtsStateGenerator.hpp"

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsChunkStopRule.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "platform/core/OperatingSystemVersion.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/PocketTtsStateFakes.hpp"
#include "tests/support/SentencePieceModelBytes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using norvox::PocketTtsStateGenerator;
using norvox::PocketTtsVoiceData;
using testsupport::failureOf;
using testsupport::pocket::StateModelSpec;
using GeneratorChunk = PocketTtsStateGenerator::Chunk;
using Latent = std::vector<float>;

// One piece per printable ASCII character and "▁": a text costs 1 + its length in tokens.
std::shared_ptr<const norvox::PocketTtsConstantsBundle> constants(std::optional<std::size_t> bosBeforeVoice = 1024) {
    // The 94 characters from '!' to '~' and the word mark share one score, and the embedding table
    // below has 128 rows, more than these 95 pieces need.
    testsupport::SentencePieceModelBytes model;
    model.piece("\u2581", -1);
    for (char character = '!'; character <= '~'; ++character)
        model.piece(std::string(1, character), -1);
    std::vector<float> bos(32);
    // 32 distinct values, 0.5 to 31.5, so a test can recognise this embedding when it turns up as
    // a model input.
    for (std::size_t index = 0; index < bos.size(); ++index)
        bos[index] = 0.5F + static_cast<float>(index);
    // Each source of conditioning rows has its own constant: 0.25 for text, 2 for the row before
    // the voice and 3 for the prompt frames. A recorded window therefore shows where each row came
    // from.
    auto bundle = norvox::PocketTtsConstantsBundle{bos, std::vector<float>(std::size_t{128} * 1024, 0.25F),
                                                   norvox::SentencePieceTokenizer(model.bytes()), std::nullopt};
    // The size is free so that tests can leave the constant out or give it a wrong length.
    if (bosBeforeVoice) bundle.bosBeforeVoice = std::vector<float>(*bosBeforeVoice, 2.0F);
    return std::make_shared<const norvox::PocketTtsConstantsBundle>(std::move(bundle));
}

// A voice with a snapshot and no prompt. Its length is also its offset, so generation starts from
// that position without a prefill for the voice.
PocketTtsVoiceData patternedVoice(std::int64_t length) {
    return {{}, 0, testsupport::pocket::patternedSnapshot(6, length, length)};
}

// A voice with a prompt and no snapshot. Frames and floats are passed separately so that they can
// disagree; a valid prompt has 1024 floats per frame.
PocketTtsVoiceData flatPromptVoice(int frames, std::size_t floats) {
    return {std::vector<float>(floats, 3.0F), frames, std::nullopt};
}

// Makes generators over fake models and runs single chunks on them. The fake records the calls of
// all generators in a test in one list, so call indices run on from chunk to chunk and from one
// generator to the next.
class PocketTtsStateGeneratorTest : public ::testing::Test {
protected:
    // Construction makes no model call and checks neither the voice nor the system version; those
    // errors appear when a chunk is generated, so tests build the generator outside the expected
    // failure.
    PocketTtsStateGenerator generator(PocketTtsVoiceData voice, const StateModelSpec& spec = {},
                                      std::shared_ptr<const norvox::PocketTtsConstantsBundle> bundle = constants()) {
        const auto file = testsupport::pocket::writeStateModel(home_.path() / std::to_string(bundles_++), spec);
        return {testsupport::pocket::loadStateModels(file),
                std::move(voice),
                std::move(bundle),
                0.7F,
                norvox::PocketTtsLanguage::english,
                norvox::AppLogger("PocketTtsSession")};
    }

    // The latents of one chunk, in order, with their frame indices checked to count from 0.
    std::vector<Latent> run(PocketTtsStateGenerator& state, GeneratorChunk chunk, norvox::SeededRNG& rng) {
        // Each latent is copied out of the span it arrives in, so the results can be compared
        // after the chunk has ended.
        std::vector<Latent> latents;
        state.generateChunk(chunk, rng, token_, [&](std::span<const float> latent, std::int64_t index) {
            EXPECT_EQ(index, static_cast<std::int64_t>(latents.size()));
            latents.emplace_back(latent.begin(), latent.end());
        });
        return latents;
    }
    // A fresh generator with a fixed seed for each chunk: two runs of equal length draw equal
    // noise, so any difference in their frames comes from the model state.
    std::vector<Latent> run(PocketTtsStateGenerator& state, GeneratorChunk chunk) {
        norvox::SeededRNG rng(7);
        return run(state, chunk, rng);
    }

    // Reads one input of the given generate call, counted from 0 over the whole test; an unknown
    // call or name throws and so fails the test.
    std::vector<float> generateInput(std::size_t call, const std::string& name) const {
        return kind_.callsOf("generate").at(call).values.at(name);
    }

    testsupport::TempHome home_;
    testsupport::LogCapture log_;
    testsupport::pocket::PocketTtsStateFakeKind kind_;
    platform::CancellationToken token_;
    int bundles_ = 0;
};

} // namespace

TEST(PocketTtsChunkStopRule, CountsFramesAndEndsAfterTheTailOrFailsWhenTheCacheRunsOut) {
    // "Hello there." estimates 50 frames; after position 500 only 12 fit.
    norvox::PocketTtsSynthesizer::ChunkStopRule roomy(100, "Hello there.", 1);
    // The budget is the smaller of the estimate and the room left: here 50 against 512 - 100 =
    // 412.
    EXPECT_EQ(roomy.budget(), 50);
    EXPECT_FALSE(roomy.recordEos(0, -4.0F));
    // A logit that is not a number must not count as end of speech. The lines around it place the
    // threshold above -4 and no higher than -3.5, which itself counts.
    EXPECT_FALSE(roomy.recordEos(1, std::nanf("")));
    EXPECT_TRUE(roomy.recordEos(2, -3.5F));
    EXPECT_FALSE(roomy.recordEos(3, 0.0F)); // only the first counts
    EXPECT_FALSE(roomy.tailDone(4));
    EXPECT_TRUE(roomy.tailDone(5)); // 2 + 1 + 2
    // An end of speech was recorded and its tail fits the budget, so there is nothing to report.
    EXPECT_NO_THROW(roomy.checkExhaustion());

    const std::string exhausted = "Processing failed: PocketTTS generation exhausted the KV cache before completing "
                                  "the text: conditioning ended at position ";
    norvox::PocketTtsSynthesizer::ChunkStopRule tight(500, "Hello there.", 1);
    EXPECT_EQ(tight.budget(), 12);
    // Without an end of speech, a budget cut to 12 by the cache means the text may be unfinished,
    // which is an error and not a normal end.
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { tight.checkExhaustion(); }), exhausted + "500, capacity 512");
    // 9 + 1 + 2 = 12 equals the budget, so the recorded end lifts the error seen just before.
    tight.recordEos(9, 1.0F); // the tail would end at 12: it fits exactly
    EXPECT_NO_THROW(tight.checkExhaustion());

    // Conditioning may fill the cache completely; the budget is then 0, not negative, and the
    // check fails before a frame is made.
    norvox::PocketTtsSynthesizer::ChunkStopRule full(512, "Hello there.", 1);
    EXPECT_EQ(full.budget(), 0);
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { full.checkExhaustion(); }), exhausted + "512, capacity 512");
}

TEST_F(PocketTtsStateGeneratorTest, AnEmptyTextMakesNoPrefillCallAndGeneratesFromTheVoicePosition) {
    auto state = generator(patternedVoice(4));
    // No text means no tokens to prefill, and the snapshot is loaded straight into the state, so
    // neither the voice nor the text needs a prefill call.
    const auto latents = run(state, {"", true, 0});
    EXPECT_TRUE(kind_.callsOf("prefill").empty());
    EXPECT_EQ(latents.size(), 25U); // the estimate of no words, below the cache's room
    EXPECT_EQ(generateInput(0, "position"), std::vector<float>{4});
    // 25 frames from position 4 use positions 4 to 28, one each.
    EXPECT_EQ(generateInput(24, "position"), std::vector<float>{28});
    EXPECT_TRUE(log_.contains("Session state voice snapshot ready at position 4"));
    EXPECT_TRUE(log_.contains("Session chunk 0 (state): ''"));
    EXPECT_TRUE(log_.contains("State KV prefilled to position 4"));
}

TEST_F(PocketTtsStateGeneratorTest, APromptVoiceIsPrefilledOnceInOneWindowWithItsBosRow) {
    // 125 prompt frames and the row before them make 126 rows, which fit one window of 256.
    auto state = generator(flatPromptVoice(125, std::size_t{125} * 1024));
    run(state, {"Hi.", true, 0});
    // The second chunk finds the voice already conditioned and must restore that state, not
    // prefill the prompt again.
    run(state, {"Hi.", true, 1});
    const auto prefills = kind_.callsOf("prefill");
    ASSERT_EQ(prefills.size(), 3U); // the voice once, then each chunk's text
    EXPECT_EQ(prefills[0].values.at("valid_len"), std::vector<float>{126});
    EXPECT_EQ(prefills[0].values.at("position"), std::vector<float>{0});
    const auto& rows = prefills[0].values.at("conditioning");
    EXPECT_EQ(rows[1023], 2.0F);                           // bos_before_voice first
    EXPECT_EQ(rows[std::size_t{125} * 1024 + 1023], 3.0F); // the last prompt frame
    EXPECT_EQ(rows[std::size_t{126} * 1024], 0.0F);        // then zeros
    for (std::size_t chunk : {1U, 2U}) {
        // Both chunks start their text at 126, right after the voice: the text and frames of the
        // first chunk are not carried into the second.
        EXPECT_EQ(prefills[chunk].values.at("position"), std::vector<float>{126}) << chunk;
        EXPECT_EQ(prefills[chunk].values.at("valid_len"), std::vector<float>{4}); // "▁Hi."
    }
    EXPECT_TRUE(log_.contains("Session state voice snapshot ready at position 126"));
    EXPECT_TRUE(log_.contains("State KV prefilled to position 130"));
    // The first frame follows the text: 126 voice rows and 4 tokens put it at position 130.
    EXPECT_EQ(generateInput(0, "position"), std::vector<float>{130});
}

TEST_F(PocketTtsStateGeneratorTest, BadPromptVoicesFailBeforeAnyModelCall) {
    // The first two voices have the 2 x 1024 = 2048 floats that two frames need, so only the
    // constant is at fault; the third has a valid constant and a prompt one float short.
    const struct {
        PocketTtsVoiceData voice;
        std::optional<std::size_t> bosBeforeVoice;
        std::string error;
    } table[] = {
        {flatPromptVoice(2, 2048), std::nullopt,
         "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack (Norvox "
         "#592 fix)."},
        {flatPromptVoice(2, 2048), 1023, "bos_before_voice has 1023 floats, expected 1024"},
        {flatPromptVoice(2, 2047), 1024, "PocketTTS voice prompt has 2047 floats, expected 2048"},
    };
    for (const auto& row : table) {
        auto state = generator(row.voice, {}, constants(row.bosBeforeVoice));
        EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] {
                      run(state, {"Hi.", true, 0});
                  }),
                  "Processing failed: " + row.error);
    }
    // The record is not reset between rows, so this covers all three failures at once.
    EXPECT_TRUE(kind_.calls().calls.empty());
}

TEST_F(PocketTtsStateGeneratorTest, TheNoiseCarriesOverFromChunkToChunk) {
    // Two generators with the same voice and equal seeds: the first runs two chunks on one noise
    // source, the second runs one chunk on its own.
    auto first = generator(patternedVoice(4));
    auto second = generator(patternedVoice(4));
    norvox::SeededRNG one(11);
    norvox::SeededRNG other(11);
    run(first, {"Hi.", true, 0}, one);
    run(first, {"Hi.", true, 1}, one);
    run(second, {"Hi.", true, 0}, other);
    const auto calls = kind_.callsOf("generate");
    // All three chunks have the same text and voice, so each should make the same number of calls.
    // The assertion guards the indices below: 0 and perChunk open the first generator's chunks, 2
    // x perChunk opens the second's.
    const auto perChunk = calls.size() / 3;
    ASSERT_EQ(calls.size(), 3 * perChunk);
    const auto noise = [&](std::size_t call) { return calls.at(call).values.at("latent_init"); };
    EXPECT_EQ(noise(0), noise(2 * perChunk));        // one seed, one sequence
    EXPECT_NE(noise(perChunk), noise(2 * perChunk)); // the second chunk draws on

    // The draws are those of the flow decoder's noise rule, two per value.
    norvox::SeededRNG drawn(5);
    norvox::SeededRNG reference(5);
    // The values are compared with a tolerance that grows with their size, but the states of the
    // two sources must match exactly. A draw too many or too few would shift the noise of all
    // later frames.
    const auto values = PocketTtsStateGenerator::drawNoise(0.7F, drawn);
    const auto expected = norvox::PocketTtsSynthesizer::flowNoise(0.7F, reference);
    for (std::size_t index = 0; index < values.size(); ++index)
        EXPECT_NEAR(values[index], expected[index], 1e-5F * (1 + std::abs(expected[index])));
    EXPECT_EQ(drawn.state(), reference.state());
}

TEST_F(PocketTtsStateGeneratorTest, PaddedStatesGiveTheFramesOfPackedOnes) {
    auto packed = generator(patternedVoice(6));
    auto padded = generator(patternedVoice(6), {.stateStrides = testsupport::pocket::paddedStateStrides()});
    const auto expected = run(packed, {"Hello there.", false, 0});
    ASSERT_FALSE(expected.empty());
    // Without this check the test could pass on frames made from noise alone, where the state
    // layout would have no influence. Call 0 is the packed generator's first, since the padded one
    // has not run yet.
    EXPECT_NE(expected[0], generateInput(0, "latent_init")); // the voice's state shapes the frames
    EXPECT_EQ(run(padded, {"Hello there.", false, 0}), expected);
}

TEST_F(PocketTtsStateGeneratorTest, FramesFollowTheBosEmbeddingAndEndAfterTheTail) {
    auto state = generator(patternedVoice(4), {.eosScript = {-10, -10, -3}});
    const auto latents = run(state, {"one two three four five six", true, 0});
    EXPECT_EQ(latents.size(), 5U); // EOS at 2, one frame after end of speech plus two
    // The sixth call reaches step 5 = 2 + 1 + 2, where the tail is done; its latent is not handed
    // on, so there is one call more than there are frames.
    EXPECT_EQ(kind_.callsOf("generate").size(), 6U);
    EXPECT_TRUE(log_.contains("Session chunk 0 (state) EOS at step 2"));
    // The first frame has no predecessor, so the BOS embedding stands in for it; after that each
    // call takes the latent of the frame before, as call 3 takes latent 2.
    EXPECT_EQ(generateInput(0, "sequence"), constants()->bosEmbedding);
    EXPECT_EQ(generateInput(3, "sequence"), latents[2]);
}

TEST_F(PocketTtsStateGeneratorTest, AChunkTheCacheCutsShortFailsAfterItsFrames) {
    // The voice's 490 positions and 4 text tokens end at 494, which leaves 512 - 494 = 18
    // positions for frames.
    auto state = generator(patternedVoice(490));
    std::size_t frames = 0;
    norvox::SeededRNG rng(1);
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] {
                  state.generateChunk({"Hi.", true, 0}, rng, token_, [&](auto, auto) { ++frames; });
              }),
              "Processing failed: PocketTTS generation exhausted the KV cache before completing the text: "
              "conditioning ended at position 494, capacity 512");
    // The error comes after the loop, so the caller has already received every frame that fitted
    // and must expect a failure after usable output.
    EXPECT_EQ(frames, 18U);
}

TEST_F(PocketTtsStateGeneratorTest, CancellationEndsTheChunkWithoutError) {
    auto state = generator(patternedVoice(4));
    norvox::SeededRNG rng(1);
    std::size_t frames = 0;
    // Cancelling from inside the callback takes effect before the next model call, and the chunk
    // returns normally instead of throwing.
    state.generateChunk({"Hi.", true, 0}, rng, token_, [&](auto, auto) {
        ++frames;
        token_.cancel();
    });
    EXPECT_EQ(frames, 1U);
    EXPECT_EQ(kind_.callsOf("generate").size(), 1U);
}

TEST_F(PocketTtsStateGeneratorTest, ASystemOlderThan15RefusesTheChunk) {
    // The override lasts to the end of the test, so it covers both the construction and the run.
    const platform::OperatingSystemVersion::ScopedOverride older({14, 7, 0});
    auto state = generator(patternedVoice(4));
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] {
                  run(state, {"Hi.", true, 0});
              }),
              "Processing failed: PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
    // The version is checked ahead of the voice and the text, so not even a prefill was attempted.
    EXPECT_TRUE(kind_.calls().calls.empty());
}
