/*
 * Runs the synthesizer against fake models that follow a script and record their inputs. One
 * fixture drives the flow and vocoder stages directly with a hand-built voice; the other sends
 * whole requests through tables, tokenizer, prefill, decode, flow and vocoder. The tests compare
 * the recorded inputs, the audio and the thrown errors with numbers worked out by hand. Both
 * stages and the whole request draw from one seeded generator, so the order and number of draws
 * are part of what is checked. Records are cleared between requests where a test looks at one
 * request alone.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxSynthesizer.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/ChatterboxFakes.hpp"
#include "tests/support/ChatterboxFixtures.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

using norvox::ChatterboxError;
using norvox::ChatterboxModels;
using norvox::ChatterboxSynthesizer;
using norvox::SplitMix64;
using testsupport::failureOf;
namespace fixtures = testsupport::chatterbox;
namespace fs = std::filesystem;

namespace {

// The flow and vocoder stages over a voice of `prompt` tokens, without tables.
class FlowVocoderTest : public ::testing::Test {
protected:
    std::shared_ptr<ChatterboxSynthesizer> stages(std::int64_t prompt, const fixtures::Script& script = {}) {
        // Each call gets its own folder, so one test can hold several synthesizers with different
        // scripts.
        const auto folder = dir.path() / std::to_string(++made);
        fixtures::writeModels(folder, script);
        auto models = std::make_shared<ChatterboxModels>();
        models->flow = platform::coreml::MLModel::load(folder / "Flow-N500-fp16.mlmodelc");
        models->vocoder = platform::coreml::MLModel::load(folder / "HiFT-T1000-fp16.mlmodelc");
        auto voice = std::make_shared<norvox::ChatterboxTables::Voice>();
        // Prompt ids start at 1000 and speech ids at 1, so the two can be told apart and a zero in
        // the flow input can be nothing but padding.
        for (std::int64_t i = 0; i < prompt; ++i)
            voice->promptTokens.push_back(static_cast<std::int32_t>(1000 + i));
        // Each prompt token has two feature rows of 80 values, hence 160 values per token.
        voice->promptFeat = {.rows = 2 * prompt, .cols = 80, .values = std::vector<float>(160 * prompt, 0.5f)};
        voice->embedding.assign(192, 0.25f);
        models->voice = voice;
        return std::make_shared<ChatterboxSynthesizer>(models);
    }
    static std::vector<std::int64_t> tokens(std::int64_t count) {
        std::vector<std::int64_t> ids(static_cast<std::size_t>(count));
        std::iota(ids.begin(), ids.end(), std::int64_t{1});
        return ids;
    }
    fixtures::ChatterboxKinds kinds;
    testsupport::TempDir dir;
    int made = 0;
};

// Whole requests over the fixture tables and tokenizer, with the models told what to do.
class SynthesizerTest : public ::testing::Test {
protected:
    void SetUp() override { fixtures::writeRepository(repoDir()); }
    fs::path repoDir() const { return dir.path() / "chatterbox-multilingual"; }
    std::shared_ptr<ChatterboxSynthesizer> synthesizer(const fixtures::Script& script) {
        fixtures::writeModels(repoDir(), script);
        // Clears what earlier models recorded, so the next calls() describes the new synthesizer
        // alone.
        kinds.reset();
        // The load is given the parent folder, although the files lie one level down in repoDir().
        auto models = std::make_shared<const ChatterboxModels>(
            ChatterboxModels::load({.directory = dir.path(), .progressHandler = {}}));
        return std::make_shared<ChatterboxSynthesizer>(models);
    }
    // Replaces the default voice on disk. Call it before synthesizer(), which loads the files; a
    // synthesizer that exists already is not rebuilt by it.
    void writeVoice(std::int64_t promptTokens) const {
        const auto bytes = fixtures::voiceBytes({.promptTokens = promptTokens});
        platform::files::writeAtomically(repoDir() / "tables/voice-default.safetensors",
                                         std::as_bytes(std::span(bytes)));
    }
    fixtures::ChatterboxKinds kinds;
    testsupport::TempDir dir;
};

// "." tokenizes to [en] "." : four ids with the start and stop tokens, so L = 34 + 4 + 2 = 40.
constexpr std::int64_t shortTextLength = 40;

} // namespace

TEST_F(FlowVocoderTest, OneTokenGivesTwoFramesOfSilenceAndFadeIn) {
    const auto synthesizer = stages(3);
    SplitMix64 rng(7);
    const std::vector<std::int64_t> one{42};
    const auto mel = synthesizer->runFlow(one, rng);
    const auto calls = kinds.calls();
    EXPECT_EQ(std::vector<std::int32_t>(calls.flowTokens.begin(), calls.flowTokens.begin() + 5),
              (std::vector<std::int32_t>{1000, 1001, 1002, 42, 0}));
    // The token length counts prompt and speech together, 3 + 1 = 4, while the prompt length is 3.
    EXPECT_EQ(std::tie(calls.flowTokenLength, calls.flowPromptLength), std::tuple(4, 3));
    // Three prompt tokens fill 2 * 3 * 80 = 480 values, so index 479 is the last real one and 480
    // the first of the padding.
    EXPECT_EQ(calls.flowPromptFeat[479], 0.5f);
    EXPECT_EQ(calls.flowPromptFeat[480], 0.0f);
    EXPECT_EQ(calls.flowEmbedding, std::vector<float>(192, 0.25f));
    // Noise in the first 2 x 4 frames of every channel, drawn channel by channel.
    SplitMix64 replay(7);
    EXPECT_EQ(calls.z[0], ChatterboxSynthesizer::gaussian(replay));
    EXPECT_EQ(calls.z[1], ChatterboxSynthesizer::gaussian(replay));
    // Each channel has 1000 frames, so 1000 + 7 is frame 7 of channel 1, the last of the 8 frames
    // that get noise.
    EXPECT_NE(calls.z[1000 + 7], 0.0f);
    EXPECT_EQ(calls.z[1000 + 8], 0.0f);
    SplitMix64 afterFlow(7);
    // Each noise value takes two generator steps: 80 channels * 8 frames * 2 = 1280 steps. The
    // padding frames use none, so the state depends on the token count.
    for (int i = 0; i < 2 * 80 * 2 * 4; ++i)
        afterFlow.next();
    EXPECT_EQ(rng.state(), afterFlow.state());

    // The same generator carries on from the flow. Two new frames of 480 samples make the 960
    // expected below.
    const auto samples = synthesizer->runVocoder(*mel, 2, rng);
    ASSERT_EQ(samples.size(), 960u);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 480, [](float s) { return s == 0; }));
    EXPECT_LT(samples[480], 1e-5f);
    // The rising order, with nearly 0 at sample 480 and nearly 1 at 959, fixes the fade to the
    // second half and shows that it reaches full level.
    EXPECT_TRUE(std::is_sorted(samples.begin() + 480, samples.end()));
    EXPECT_NEAR(samples[959], 1.0f, 1e-6f);
    // The vocoder sees the new frames from column 0: flow frame 2P + k is vocoder frame k.
    const auto after = kinds.calls();
    // With three prompt tokens the new speech starts at flow frame 2 * 3 = 6. The fake flow writes
    // its frame number plus 0.01 per channel, hence 6 and 7 here and 7.01 in channel 1. Column 2
    // is zero because just two frames are new.
    EXPECT_EQ(after.vocoderMel[0], 6.0f);
    EXPECT_EQ(after.vocoderMel[1], 7.0f);
    EXPECT_EQ(after.vocoderMel[2], 0.0f);
    EXPECT_NEAR(after.vocoderMel[1000 + 1], 7.01f, 1e-6f);
    EXPECT_EQ(after.phases[0], 0.0f);
    EXPECT_TRUE(std::all_of(after.phases.begin() + 1, after.phases.end(),
                            [](float p) { return p != 0 && p > -3.1415925f && p < 3.1415925f; }));
    EXPECT_EQ(after.noise.size(), 9u * 480000u);
    SplitMix64 afterVocoder(afterFlow.state());
    // The 8 single steps belong to the phases after the first, which is fixed at 0. Each of the 9
    // * 480000 noise values takes two more, 8640008 steps in all. Changing the order or number of
    // draws would change the audio for a given seed.
    for (int i = 0; i < 8 + 2 * 9 * 480000; ++i)
        afterVocoder.next();
    EXPECT_EQ(rng.state(), afterVocoder.state());
}

TEST_F(FlowVocoderTest, FullBucketsShortOutputsAndEqualSeeds) {
    // 150 prompt and 350 speech tokens fill the flow's 500 places exactly, so neither the tokens
    // nor the noise may contain a padding zero.
    const auto full = stages(150);
    SplitMix64 rng(3);
    const auto mel = full->runFlow(tokens(350), rng);
    const auto calls = kinds.calls();
    EXPECT_TRUE(std::none_of(calls.flowTokens.begin(), calls.flowTokens.end(), [](std::int32_t t) { return t == 0; }));
    EXPECT_TRUE(std::none_of(calls.z.begin(), calls.z.end(), [](float v) { return v == 0; }));
    EXPECT_EQ(full->runVocoder(*mel, 700, rng).size(), 336000u);
    EXPECT_EQ(failureOf<ChatterboxError>([&] { full->runFlow(tokens(351), rng); }),
              "Chatterbox synthesis failed: flow takes 1 to 350 speech tokens, got 351");

    // The generator is new for each run but the synthesizer is shared, so equal results also show
    // that no earlier run affects a later one.
    const auto run = [&](std::uint64_t seed) {
        SplitMix64 generator(seed);
        const auto flowMel = full->runFlow(tokens(20), generator);
        full->runVocoder(*flowMel, 40, generator);
        return kinds.calls();
    };
    const auto first = run(11);
    const auto again = run(11);
    const auto other = run(12);
    EXPECT_EQ(first.z, again.z);
    EXPECT_EQ(first.phases, again.phases);
    EXPECT_EQ(first.noise, again.noise);
    EXPECT_NE(first.z, other.z);
    EXPECT_NE(first.noise, other.noise);

    // A short vocoder output is returned whole, the fade covering what exists.
    const auto shortAudio = stages(3, {.audioSamples = 700});
    SplitMix64 generator(1);
    // Two frames would need 960 samples and the fake gives 700: the first 480 are silent and the
    // remaining 220 lie in the unfinished fade.
    const auto samples = shortAudio->runVocoder(*shortAudio->runFlow(tokens(1), generator), 2, generator);
    ASSERT_EQ(samples.size(), 700u);
    EXPECT_EQ(samples[479], 0.0f);
    EXPECT_GT(samples[699], 0.0f);

    // A flow "mel" under 80 x 1000 values is refused before the copy.
    const auto shortMel = stages(3, {.melFrames = 999});
    // 80 channels of 999 frames hold 79920 values, one value per channel fewer than the 80 * 1000
    // needed.
    EXPECT_EQ(failureOf<ChatterboxError>([&] {
                  SplitMix64 g(1);
                  shortMel->runVocoder(*shortMel->runFlow(tokens(1), g), 2, g);
              }),
              "Chatterbox synthesis failed: flow output mel holds 79920 values, needs 80000");
}

TEST_F(SynthesizerTest, LanguagesAndTextBudgetAreCheckedBeforeThePrefill) {
    // The script draws the stop token first, so a request that passes the checks ends without any
    // speech.
    const auto synthesizer = this->synthesizer({.tokens = {6562}, .textLength = 5});
    const auto unsupported = testsupport::thrown<ChatterboxError>([&] { synthesizer->synthesize("hi", "zh", {}); });
    ASSERT_TRUE(unsupported);
    EXPECT_EQ(unsupported->errorCase(), ChatterboxError::Case::unsupportedLanguage);
    EXPECT_EQ(unsupported->message(), "zh");

    // "hii" is hi + i, every " hi" two more ids: 1 + 2 + 2 x 107 + 1 = 218 ids, 220 with start and stop.
    std::string fits = "hii";
    for (int i = 0; i < 107; ++i)
        fits += " hi";
    // One more letter adds one id, 221 against a budget of 220, and the empty prefill record below
    // shows that the model was not run.
    EXPECT_EQ(failureOf<ChatterboxError>([&] { synthesizer->synthesize(fits + "i", "en", {}); }),
              "Text tokenizes to 221 BPE tokens but the usable budget is 220 (the prefill window minus the voice's "
              "conditioning); split the text");
    EXPECT_TRUE(kinds.calls().prefillLengths.empty());
    // The script is written for a shorter text, so a different failure is allowed here; what
    // counts is that the length check passes.
    const auto passing = testsupport::thrown<ChatterboxError>([&] { synthesizer->synthesize(fits, "en", {}); });
    EXPECT_TRUE(!passing || passing->errorCase() != ChatterboxError::Case::textTooLong);
    // 34 conditioning rows, 220 text ids and 2 speech start rows fill the prefill window of 256
    // exactly.
    EXPECT_EQ(kinds.calls().prefillLengths, (std::vector<std::int64_t>{256}));
    kinds.reset();

    // "EN" in capitals is accepted, and a first draw of the stop token leaves no speech.
    EXPECT_EQ(failureOf<ChatterboxError>([&] { synthesizer->synthesize("hi", "EN", {}); }),
              "Chatterbox synthesis failed: no speech tokens generated");
    EXPECT_EQ(kinds.calls().prefillLengths, (std::vector<std::int64_t>{34 + 5 + 2}));
}

TEST_F(SynthesizerTest, TheDecodeStopsAtTheTokenBudgetAndTheFlowBucket) {
    // L = 40 and no stop: 1024 - 40 - 1 = 983 draws, then too much speech for the flow.
    const auto endless = synthesizer({.tokens = {}, .prefillLength = shortTextLength, .textLength = 4});
    const auto tooLong = testsupport::thrown<ChatterboxError>([&] { endless->synthesize(".", "en", {}); });
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->errorCase(), ChatterboxError::Case::generationTooLong);
    // The default voice has three prompt tokens, so 500 - 3 = 497 speech tokens would fit the
    // flow.
    EXPECT_EQ(std::tuple(tooLong->tokens(), tooLong->max()), std::tuple(983, 497));
    const auto decodes = kinds.calls().decodeLengths;
    // Every draw but the stop is fed back, the last at cache position L + B - 1.
    ASSERT_EQ(decodes.size(), 983u);
    EXPECT_EQ(decodes.front(), shortTextLength);
    EXPECT_EQ(decodes.back(), shortTextLength + 982);

    // With 150 prompt tokens 350 speech tokens fit; the 351st is refused after decoding.
    writeVoice(150);
    std::vector<std::int64_t> script;
    // The ids stay between 100 and 149, below 6561, so all 351 of them count as speech.
    for (std::int64_t k = 0; k < 351; ++k)
        script.push_back(100 + k % 50);
    script.push_back(6562);
    const auto bounded = synthesizer({.tokens = script, .prefillLength = shortTextLength, .textLength = 4});
    const auto refused = testsupport::thrown<ChatterboxError>([&] { bounded->synthesize(".", "en", {}); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::tuple(refused->tokens(), refused->max()), std::tuple(351, 350));
    // The stop token ends the loop without being fed back, so 352 draws make 351 decode calls.
    EXPECT_EQ(kinds.calls().decodeLengths.size(), 351u);
    EXPECT_TRUE(kinds.calls().flowTokens.empty());
}

TEST_F(SynthesizerTest, OneRequestFromPrefillToSamples) {
    const auto synthesizer =
        this->synthesizer({.tokens = {5, 6561, 7, 7000, 9, 6562}, .prefillLength = shortTextLength, .textLength = 4});
    const auto result = synthesizer->synthesize(".", "en", {.seed = 99});
    // Six draws include the stop. Of the other five, 5, 7 and 9 are speech, and each gives two
    // frames of 480 samples, 960 in all.
    EXPECT_EQ(result.decodeSteps, 6);
    EXPECT_EQ(result.speechTokenCount, 3);
    EXPECT_EQ(result.samples.size(), 3u * 960u);
    const auto calls = kinds.calls();
    // 6561 and 7000 were fed back but are no speech.
    EXPECT_EQ(std::vector<std::int32_t>(calls.flowTokens.begin(), calls.flowTokens.begin() + 7),
              (std::vector<std::int32_t>{100, 101, 102, 5, 7, 9, 0}));
    // Five tokens are fed back, starting at the prefill length 40; ids that are not speech still
    // take a cache position.
    EXPECT_EQ(calls.decodeLengths, (std::vector<std::int64_t>{40, 41, 42, 43, 44}));
    EXPECT_EQ(calls.seededKeys, (std::vector<float>{1, 30, -30}));

    // The prefill rows: conditioning, text (token embeddings in row 0 only), speech start twice, zeros.
    const auto at = [&](std::int64_t batch, std::int64_t position, std::int64_t column) {
        return calls.prefillEmbeds[static_cast<std::size_t>((batch * 256 + position) * 1024 + column)];
    };
    const auto table = fixtures::tableValue;
    EXPECT_EQ(at(1, 33, 5), table(33, 5));
    // Text follows the 34 conditioning rows, so position 35 is text position 1. Batch row 0 has
    // the embedding of id 2 plus the position, and row 1 has the position alone.
    EXPECT_EQ(at(0, 35, 3), table(2, 3) + table(1, 3)); // [en] at text position 1
    EXPECT_EQ(at(1, 35, 3), table(1, 3));
    // The four text ids end at position 37, so the two speech start rows are 38 and 39, both with
    // speech position 0.
    for (std::int64_t position : {38, 39}) {
        for (std::int64_t batch : {0, 1})
            EXPECT_EQ(at(batch, position, 7), table(6561, 7) + table(0, 7));
    }
    EXPECT_EQ(at(0, 40, 0), 0.0f);
    // The last step fed token 9 at position 5, the same vector in both rows.
    EXPECT_EQ(calls.stepEmbeds[11], table(9, 11) + table(5, 11));
    EXPECT_EQ(calls.stepEmbeds[1024 + 11], calls.stepEmbeds[11]);

    // Equal arguments and seed draw the same; another seed does not.
    const auto again = synthesizer->synthesize(".", "en", {.seed = 99});
    EXPECT_EQ(again.samples, result.samples);
    const auto repeated = kinds.calls();
    EXPECT_EQ(repeated.z, calls.z);
    EXPECT_EQ(repeated.noise, calls.noise);
    synthesizer->synthesize(".", "en", {.seed = 100});
    EXPECT_NE(kinds.calls().noise, calls.noise);
}

TEST_F(SynthesizerTest, AGuidanceWeightOfZeroUsesTheConditionalRowAlone) {
    // The unconditional row favours token 5 more than the conditional one: any guidance turns it down.
    const auto synthesizer =
        this->synthesizer({.tokens = {5, 6562}, .prefillLength = 41, .textLength = 5, .value = 10, .uncondValue = 40});
    // If the rows are combined as cond + w * (cond - uncond), a weight of 0.5 would give token 5
    // the value 10 + 0.5 * (10 - 40) = -5, while a weight of 0 leaves it at 10.
    const auto result = synthesizer->synthesize("hi", "en", {.cfgWeight = 0});
    EXPECT_EQ(result.speechTokenCount, 1);
    // Indexes 0 to 2 hold the voice's prompt tokens, so index 3 is the first generated one.
    EXPECT_EQ(kinds.calls().flowTokens[3], 5);
}
