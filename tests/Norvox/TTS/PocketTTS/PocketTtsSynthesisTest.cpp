// Whole-text and streaming synthesis over a loaded store of fake models.
#include "Norvox/Foundation/Audio/AudioPostProcessor.hpp"
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsChunkStopRule.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStreamingGenerator.hpp"
#include "platform/core/OperatingSystemVersion.hpp"
#include "tests/Norvox/TTS/PocketTTS/PocketTtsPackFixture.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace {

namespace fakes = testsupport::pocket;
namespace synth = norvox::PocketTtsSynthesizer;
using norvox::PocketTTSError;
using norvox::PocketTtsLanguage;
using pockettest::exhaustion;
using pockettest::longText;
using pockettest::PocketTtsPackTest;
using pockettest::stateNeedsNewerSystem;
using testsupport::failureOf;

constexpr std::size_t frameSamples = 1920;
// In the cases below such a text gets 5 frames counted from the end-of-speech step, against 3 for
// `longText`.
const std::string shortText = "aa bb."; // under five words: three frames after it
// Three short sentences that stay three chunks under a limit of 16 tokens.
const std::string threeSentences = "aa bb cc. dd ee ff. gg hh ii.";
constexpr std::int64_t threeChunkLimit = 16;

// The seed is fixed so that the noise repeats between runs; the token limit is raised or lowered
// by tests that care how a text is split.
synth::SynthesisOptions seeded(std::uint64_t seed, std::int64_t maxTokensPerChunk = 512) {
    return {.temperature = 0.7F, .seed = seed, .maxTokensPerChunk = maxTokensPerChunk};
}

// The text is normalised before estimating because synthesis does the same, and normalising can
// change it: a short chunk gets leading spaces and a capital letter, as the log check on chunk 3/3
// shows.
std::int64_t estimateOf(const std::string& text) {
    return synth::estimateMaxFrames(synth::normalizeText(text, false, PocketTtsLanguage::english).text);
}

// The first two helpers go through the public calls inside `withModelStore`, which supplies the
// context. `generator` and `generated` bypass that context, so a test can hand over chunks that it
// chose itself, such as an empty text or no chunk at all.
class PocketTtsSynthesisTest : public PocketTtsPackTest {
protected:
    static synth::SynthesisResult synthesize(norvox::PocketTtsModelStore& store, const std::string& text,
                                             const norvox::PocketTtsVoiceData& voice,
                                             const synth::SynthesisOptions& options, bool deEss = false) {
        return synth::withModelStore(store, [&](const synth::Context& context) {
            return synth::synthesize(context, text, voice, options, deEss);
        });
    }
    // The stream leaves `withModelStore` before it is read, so frames are drawn after the
    // context's scope has ended. Tests declare the store before the stream, so the stream is
    // destroyed first.
    static synth::FrameStream stream(norvox::PocketTtsModelStore& store, const std::string& text,
                                     const synth::SynthesisOptions& options,
                                     const norvox::PocketTtsVoiceData& voice = fakes::snapshotVoice(4)) {
        return synth::withModelStore(store, [&](const synth::Context& context) {
            return synth::synthesizeStreaming(context, text, voice, options);
        });
    }
    // A generator over `store`'s models for `chunks`, seeded with 1.
    static synth::StreamingGenerator generator(const norvox::PocketTtsModelStore& store,
                                               std::vector<synth::TextChunk> chunks,
                                               const norvox::PocketTtsVoiceData& voice) {
        // Pieces are taken straight from the store, so it must be loaded. The two vectors of 32
        // floats stand in for the bos embedding and its companion constant, and the state below is
        // read with the same decoder keys that go in here.
        synth::FrameModels models{store.flowlmStep(),      store.flowDecoder(),
                                  store.mimiDecoder(),     store.flowLMStepLayerKeys(),
                                  store.mimiDecoderKeys(), synth::createBosEmbedding(std::vector<float>(32)),
                                  std::vector<float>(32)};
        const auto state = synth::loadMimiInitialState(store.files(), store.repoDir(), store.mimiDecoderKeys());
        return {store.constants(),
                voice,
                std::move(chunks),
                {store.condStep(), store.condPrefill(), true, store.condStepLayerKeys(), store.condStepLayerKeys()},
                std::move(models),
                state,
                norvox::SeededRNG(1),
                0.7F,
                PocketTtsLanguage::english};
    }
    // Generation is called before anything reads the channel, so the channel has to keep the
    // frames until they are drained, and a failure or a missing end would show up in the drain.
    static std::vector<synth::AudioFrame> generated(synth::StreamingGenerator& generator) {
        auto channel = std::make_shared<synth::FrameChannel>();
        generator.generate(*channel, platform::CancellationToken::none());
        synth::FrameStream frames(channel);
        return drain(frames);
    }
    // Counts what the cache will hold for the text, so it encodes the normalised form; "aaaa"
    // comes to 12 tokens, far more than its letters alone.
    static std::int64_t tokensOf(const norvox::PocketTtsModelStore& store, const std::string& text) {
        return static_cast<std::int64_t>(
            store.constants()
                ->tokenizer.encode(synth::normalizeText(text, false, PocketTtsLanguage::english).text)
                .size());
    }
};

TEST_F(PocketTtsSynthesisTest, AChunkEndsAfterTheEndOfSpeechAndItsTailOrAtTheEstimate) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        std::string text;
        std::vector<float> eosScript;
        std::int64_t frames;
    };
    // With end of speech at step 4, `longText` decodes steps 0 to 6, which is 7 frames, and runs
    // step 7 without decoding it: 8 step calls. The short text decodes steps 0 to 8, 9 frames,
    // with 10 step calls. In the last row a score has to exceed -4 to count, and no comparison
    // with NaN is true, so the chunk runs to its estimate.
    const std::vector<Case> cases{
        {"end of speech at step 4", longText, {-10, -10, -10, -10, 0}, 4 + 3},
        {"short sentence start", shortText, {-10, -10, -10, -10, 0}, 4 + 5},
        {"-4 and NaN are no end of speech", longText, {-4.0F, nan, -4.0F, nan}, estimateOf(longText)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Clears the recorded calls, so that the counts at the end of the loop belong to this row
        // alone.
        kinds.reset();
        auto store = loadedStore({.eosScript = row.eosScript});
        auto frames = stream(*store, row.text, seeded(1));
        const auto all = drain(frames);
        ASSERT_EQ(static_cast<std::int64_t>(all.size()), row.frames);
        for (std::size_t index = 0; index < all.size(); ++index) {
            EXPECT_EQ(all[index].frameIndex, static_cast<std::int64_t>(index));
            EXPECT_EQ(all[index].samples.size(), frameSamples);
        }
        // The step after the tail is run but not decoded; a budget-limited chunk runs no extra step.
        const bool hasEos = row.frames != estimateOf(row.text);
        EXPECT_EQ(static_cast<std::int64_t>(stepCalls()), row.frames + (hasEos ? 1 : 0));
        EXPECT_EQ(static_cast<std::int64_t>(kinds.callsOf("mimi").size()), row.frames);
    }
}

TEST_F(PocketTtsSynthesisTest, AChunkTheCacheLimitsFailsWhenItsSpeechDoesNotFit) {
    auto store = loadedStore();
    // 500 voice positions leave fewer frames than the text's estimate.
    const auto position = 500 + tokensOf(*store, "aa");
    auto frames = stream(*store, "aa", seeded(1), fakes::snapshotVoice(500));
    std::vector<synth::AudioFrame> received;
    // The frames that did fit are delivered first and the failure comes out of a later `next()`,
    // so they are collected outside the lambda to be counted afterwards.
    EXPECT_EQ(failureOf<PocketTTSError>([&] {
                  while (auto frame = frames.next())
                      received.push_back(std::move(*frame));
              }),
              exhaustion(position));
    EXPECT_EQ(static_cast<std::int64_t>(received.size()), 512 - position);

    // A voice at 500 and a word of 12 tokens, over the limit of 11 but a chunk of its own, fill
    // the cache: a budget of 0, no step at all.
    kinds.reset();
    // The case rests on 500 + 12 = 512. This assertion stops the test if a change in normalising
    // or tokenising moves that sum.
    ASSERT_EQ(tokensOf(*store, "aaaa"), 12);
    EXPECT_EQ(failureOf<PocketTTSError>([&] { synthesize(*store, "aaaa", fakes::snapshotVoice(500), seeded(1)); }),
              exhaustion(512));
    EXPECT_EQ(stepCalls(), 0u);
}

// The budget is the smaller of the estimate and 512 minus the conditioning end, and not below 0.
// When the cache sets it, the chunk is exhausted unless an end of speech came early enough for its
// tail of 3 to fit.
TEST_F(PocketTtsSynthesisTest, TheStopRuleBudgetsByCacheAndEstimate) {
    const auto estimate = synth::estimateMaxFrames("aa bb");
    struct Case {
        std::int64_t conditioningEnd;
        std::optional<std::int64_t> eosStep;
        std::int64_t budget;
        bool exhausted;
    };
    // In the third row the end at `estimate` - 3 plus 3 equals the budget, so it fits; one step
    // later it needs `estimate` + 1 and fails. At 600 the cache is already overrun: 512 - 600 is
    // negative, the budget becomes 0, and even an end of speech at step 0 does not help.
    const std::vector<Case> cases{
        {10, std::nullopt, estimate, false},             // the estimate limits: no error without end of speech
        {512 - estimate, std::nullopt, estimate, true},  // equal limits count as the cache's
        {512 - estimate, estimate - 3, estimate, false}, // the tail of 3 fits exactly
        {512 - estimate, estimate - 2, estimate, true},
        {512, std::nullopt, 0, true},
        {600, 0, 0, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.conditioningEnd);
        synth::ChunkStopRule rule(row.conditioningEnd, "aa bb", 1);
        EXPECT_EQ(rule.budget(), row.budget);
        // These rejected scores come before the real one on purpose: had either been recorded, the
        // first `recordEos` in the branch below would return false.
        EXPECT_FALSE(rule.recordEos(0, -4.0F));
        EXPECT_FALSE(rule.recordEos(0, std::numeric_limits<float>::quiet_NaN()));
        if (row.eosStep) {
            EXPECT_TRUE(rule.recordEos(*row.eosStep, -3.99F));
            EXPECT_FALSE(rule.recordEos(*row.eosStep + 1, 0)); // only the first end of speech counts
            EXPECT_FALSE(rule.tailDone(*row.eosStep + 2));
            // The tail is measured from the first end of speech. Had the second call moved it by
            // one, the tail would not be done until `eosStep` + 4.
            EXPECT_TRUE(rule.tailDone(*row.eosStep + 3));
        }
        if (row.exhausted) {
            EXPECT_EQ(failureOf<PocketTTSError>([&] { rule.checkExhaustion(); }), exhaustion(row.conditioningEnd));
        } else {
            EXPECT_NO_THROW(rule.checkExhaustion());
        }
    }
}

TEST_F(PocketTtsSynthesisTest, ATextThatNormalisesToNothingStillConditionsOnTheVoice) {
    auto store = loadedStore();
    ASSERT_EQ(synth::normalizeText("", true, PocketTtsLanguage::english).text, "");
    // The chunk is built by hand, so the empty text reaches the generator as it is, without
    // passing through the splitting of a whole text.
    auto chunkOfNothing = generator(*store, {{"", true}}, fakes::promptVoice(2));
    EXPECT_EQ(static_cast<std::int64_t>(generated(chunkOfNothing).size()), synth::estimateMaxFrames(""));
    const auto prefill = kinds.callsOf("cond_prefill");
    // One prefill of length 3 means that the voice was conditioned on and that no text position
    // was added to it.
    ASSERT_EQ(prefill.size(), 1u);
    EXPECT_EQ(prefill[0].values.at("valid_len"), std::vector<float>{3}); // bos_before_voice and two prompt rows
}

TEST_F(PocketTtsSynthesisTest, WholeTextJoinsTheFramesAndTheSeedFixesTheNoise) {
    // No end of speech: every synthesis runs to the estimate, whatever steps came before.
    auto store = loadedStore();
    const auto first = synthesize(*store, longText, fakes::snapshotVoice(4), seeded(7));
    // Repeats the call on the same store, which also shows that the first run leaves nothing
    // behind that alters the second.
    const auto again = synthesize(*store, longText, fakes::snapshotVoice(4), seeded(7));
    EXPECT_EQ(first.frameCount, estimateOf(longText));
    EXPECT_EQ(first.samples.size(), static_cast<std::size_t>(first.frameCount) * frameSamples);
    EXPECT_EQ(first.samples, again.samples);
    EXPECT_FALSE(first.eosStep);
    // The audio is a WAV file: a header of 44 bytes and two bytes for each sample.
    EXPECT_EQ(first.audio.size(), 44 + 2 * first.samples.size());

    auto frames = stream(*store, longText, seeded(7));
    std::vector<float> joined;
    for (const auto& frame : drain(frames))
        joined.insert(joined.end(), frame.samples.begin(), frame.samples.end());
    // Exact equality holds because both ways use the same seed and the whole text is the plain
    // concatenation of the frames, with no gap or fade between them.
    EXPECT_EQ(joined, first.samples);

    // Temperature and token limit are left at their defaults in both calls, so the two are
    // compared with each other and not with `first`; the drawn seed is what differs.
    const auto unseeded = synthesize(*store, longText, fakes::snapshotVoice(4), {.seed = std::nullopt});
    const auto unseededAgain = synthesize(*store, longText, fakes::snapshotVoice(4), {.seed = std::nullopt});
    EXPECT_NE(unseeded.samples, unseededAgain.samples);

    // The expected samples come from post-processing the plain result, so the flag must do this
    // and nothing more.
    auto deEssed = first.samples;
    norvox::AudioPostProcessor::applyTtsPostProcessing(deEssed, 24000, -3, false);
    EXPECT_EQ(synthesize(*store, longText, fakes::snapshotVoice(4), seeded(7), true).samples, deEssed);
    // Guards the check above, which would also pass if post-processing left the samples unchanged.
    EXPECT_NE(deEssed, first.samples);
    EXPECT_TRUE(log.contains("Generated " + std::to_string(first.frameCount) + " frames in "));
    EXPECT_TRUE(log.contains("PocketTTS synthesizing with custom voice: '" + longText + "'"));
}

TEST_F(PocketTtsSynthesisTest, TheSetUpNeedsAContextAndReportsTheFirstMissingPiece) {
    const synth::Context unbound;
    const std::string noContext = "Processing failed: PocketTtsSynthesizer requires a model store context.";
    const auto voice = fakes::snapshotVoice(4);
    // Both forms are tried, by voice name and by voice data; the name gives the same message, so
    // the context is checked before the name is resolved.
    EXPECT_EQ(failureOf<PocketTTSError>([&] { synth::synthesize(unbound, "aa", "alba", {}, false); }), noContext);
    EXPECT_EQ(failureOf<PocketTTSError>([&] { synth::synthesize(unbound, "aa", voice, {}, false); }), noContext);
    EXPECT_EQ(failureOf<PocketTTSError>([&] { synth::synthesizeStreaming(unbound, "aa", "alba", {}); }), noContext);
    EXPECT_EQ(failureOf<PocketTTSError>([&] { synth::synthesizeStreaming(unbound, "aa", voice, {}); }), noContext);

    // Nothing loaded: the constants are tested before the models, by the streaming call itself.
    auto empty = unloadedStore();
    // The lambda does not read the stream: the failure has to come from the call that creates it,
    // not from the first `next()`.
    EXPECT_EQ(failureOf<PocketTTSError>([&] { stream(*empty, "aa", {}); }),
              "Model PocketTTS constants not loaded not found");

    // The stateful placement hands over to its own factory, which first checks the system version.
    auto stateful = unloadedStore(norvox::PocketTtsModelPlacement::aneState);
    {
        // The block ends the override here, so the store loaded further down sees the real system
        // version again.
        const platform::OperatingSystemVersion::ScopedOverride older({14, 6, 0});
        EXPECT_EQ(failureOf<PocketTTSError>([&] { stream(*stateful, "aa", {}); }), stateNeedsNewerSystem);
    }

    // A voice name resolves through the store.
    auto store = loadedStore({.eosScript = {0}});
    const auto named = synth::withModelStore(*store, [&](const synth::Context& context) {
        return synth::synthesize(context, longText, "alba", seeded(1), false);
    });
    EXPECT_EQ(named.frameCount, 3);
}

TEST_F(PocketTtsSynthesisTest, TheSetUpsShareTheStoresConstantsInsteadOfCopyingThem) {
    auto store = loadedStore();
    const auto constants = store->constants();
    EXPECT_EQ(synth::loadStepPipeline(*store).constants, constants);
    // A session holding a copy would leave the count at the store's and ours.
    ASSERT_EQ(constants.use_count(), 2);
    const auto session = synth::withModelStore(*store, [&](const synth::Context& context) {
        return synth::makeSession(context, fakes::snapshotVoice(4), 0.7F, 1, PocketTtsLanguage::english);
    });
    // One more owner than before: the session keeps a share of the same object even though the
    // context it was made from is gone.
    EXPECT_EQ(constants.use_count(), 3);
    session->cancel();
}

// The channel must be closed even when there is nothing to generate, otherwise draining it would
// wait for a frame that cannot come.
TEST_F(PocketTtsSynthesisTest, AGeneratorWithoutChunksEndsAtOnce) {
    auto store = loadedStore();
    auto noChunks = generator(*store, {}, fakes::snapshotVoice(4));
    EXPECT_TRUE(generated(noChunks).empty());
    EXPECT_EQ(stepCalls(), 0u);
}

TEST_F(PocketTtsSynthesisTest, StreamedFramesAreNumberedPerChunk) {
    // End of speech at step 1 of each chunk: six frames and one undecoded step each.
    auto store = loadedStore({.eosScript = {-10, 0, -10, -10, -10, -10, -10, -10, 0, -10, -10, -10, -10, -10, -10, 0}});
    auto frames = stream(*store, threeSentences, seeded(1, threeChunkLimit));
    const auto all = drain(frames);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().chunkCount, 3);
    std::int64_t expectedIndex = 0;
    for (std::size_t index = 0; index < all.size(); ++index) {
        const auto& frame = all[index];
        EXPECT_EQ(frame.chunkCount, 3);
        EXPECT_FALSE(frame.utteranceIndex);
        // At a chunk border the chunk number may rise by one and no more, and frame numbering
        // starts again at 0.
        if (index > 0 && frame.chunkIndex != all[index - 1].chunkIndex) {
            EXPECT_EQ(frame.chunkIndex, all[index - 1].chunkIndex + 1);
            expectedIndex = 0;
        }
        EXPECT_EQ(frame.frameIndex, expectedIndex++);
    }
    EXPECT_EQ(all.back().chunkIndex, 2);
    // Log lines count chunks from 1 while `chunkIndex` counts from 0, so chunk 3/3 is index 2. The
    // logged text is the normalised one, with its padding and capital.
    EXPECT_EQ(log.messagesContaining("Stream chunk 1/3: '").size(), 1u);
    EXPECT_TRUE(log.contains("Stream chunk 3/3: '        Gg hh ii.'"));
    EXPECT_TRUE(log.contains("Stream chunk 1 EOS at step 1"));
}

TEST_F(PocketTtsSynthesisTest, AFailureInTheThirdChunkComesAfterTheFramesOfTheFirstTwo) {
    // Each chunk: end of speech at its first step, five frames, one undecoded step.
    auto store =
        loadedStore({.eosScript = {0, -10, -10, -10, -10, -10, 0, -10, -10, -10, -10, -10, 0}, .stepFailAtCall = 12});
    auto frames = stream(*store, threeSentences, seeded(1, threeChunkLimit));
    std::vector<synth::AudioFrame> received;
    EXPECT_NE(failureOf([&] {
                  while (auto frame = frames.next())
                      received.push_back(std::move(*frame));
              }).find("scripted model failure"),
              std::string::npos);
    // Two chunks of five frames. Those already produced must not be lost when the producer fails
    // later.
    ASSERT_EQ(received.size(), 10u);
    EXPECT_EQ(received.front().chunkIndex, 0);
    EXPECT_EQ(received.back().chunkIndex, 1);
}

TEST_F(PocketTtsSynthesisTest, CancellingTheReadStopsBeforeTheNextStep) {
    auto store = loadedStore();
    // Decoder calls count from 0, so the producer halts while decoding the second frame, after the
    // first one has been handed over. That makes the number of steps at the moment of cancelling
    // predictable.
    kinds.pauseAt("mimi", 1);
    auto frames = stream(*store, longText, seeded(1));
    const platform::CancellationToken reading;
    ASSERT_TRUE(frames.next(reading));
    kinds.waitUntilPaused(); // the producer decodes frame 1 after its second step
    reading.cancel();
    // A cancelled read ends with an empty result and does not throw.
    EXPECT_EQ(frames.next(reading), std::nullopt);
    kinds.resume();
    // Read without the cancelled token, the stream is still at its end: cancelling one read stops
    // the whole stream, and the frame that was being decoded is not delivered.
    EXPECT_EQ(frames.next(), std::nullopt);
    // Drops the stream before counting, so that the count is taken once the stream is gone.
    frames = {};
    EXPECT_EQ(stepCalls(), 2u);
}

TEST_F(PocketTtsSynthesisTest, DroppingTheStreamUnreadStopsTheProducer) {
    auto store = loadedStore();
    kinds.pauseAt("mimi", 0);
    auto frames = stream(*store, "aa bb cc dd ee ff gg hh ii jj kk ll mm nn oo pp.", seeded(1));
    kinds.waitUntilPaused();
    // Dropped on a second thread because the drop may wait for the producer, which is paused until
    // `resume()`; doing both in turn on this thread could then block for good.
    std::thread dropper([&] { frames = {}; });
    kinds.resume();
    dropper.join();
    // The bound is loose because the drop and the resumed producer race, and a few more steps may
    // run before the producer notices.
    EXPECT_LT(stepCalls(), 100u); // far below the budget of over 200 frames
}

} // namespace
