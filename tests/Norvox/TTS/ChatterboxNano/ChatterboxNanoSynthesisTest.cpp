/*
 * Runs the Nano voice pipeline against fake models and a local hub. Loading takes the assets from
 * the cache folder, fetches what is missing and tries once to repair damaged auxiliary files.
 * Synthesis then goes from text ids through prefill, decode steps and flow to the vocoder, while
 * the fakes play back a script of tokens and record their inputs. The fixture has to fill the
 * cache before it loads, and the tests compare the recorded inputs with positions worked out from
 * the prompt length P and the prefill length L.
 */
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoManager.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoModels.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoSynthesizer.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/ChatterboxFakes.hpp"
#include "tests/support/ChatterboxFixtures.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

using norvox::ChatterboxError;
using norvox::ChatterboxNanoManager;
using norvox::ChatterboxNanoModels;
using norvox::ChatterboxNanoSynthesizer;
using Capacity = norvox::ChatterboxNanoOutputCapacity;
using testsupport::failureOf;
namespace fixtures = testsupport::chatterbox;
namespace fs = std::filesystem;

namespace {

constexpr const char* remote = "Norvale/chatterbox-nano-coreml";
// "hi" is "Hi" "." (2 ids); with 34 conditioning rows L = 37.
constexpr std::int64_t hiLength = 37;

// Gives count + 1 words, so with the capital and the full stop the text has count + 2 ids.
std::string his(int count) {
    std::string text = "hi";
    for (int i = 0; i < count; ++i)
        text += " hi";
    return text;
}

// Keeps two copies of the assets: one served by the hub, one written straight into the cache.
// Tests damage or remove either to steer which path a load takes.
class ChatterboxNanoTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        fixtures::writeNanoAux(repo.path());
        fixtures::writeNanoModels(repo.path(), {.tokens = {5, 6562}, .prefillLength = hiLength});
        startHub();
        hub->addRepository(remote, repo.path());
    }
    fs::path cacheRoot() const { return home.path() / ".cache/norvox/Models"; }
    fs::path repoDir() const { return cacheRoot() / "chatterbox-nano"; }
    // With the cache complete a load needs no download, so a test can pick its own script and
    // voice shape.
    void fillCache(const fixtures::Script& script, fixtures::VoiceShape voice = {.condRows = 34, .width = 768}) const {
        fixtures::writeNanoAux(repoDir(), voice);
        fixtures::writeNanoModels(repoDir(), script);
    }
    // Passing offlineHub forbids fetching; with the default null the requests arrive at the
    // fixture's hub.
    ChatterboxNanoModels load(Capacity capacity = Capacity::standard, const norvox::ModelHub* through = nullptr) const {
        return ChatterboxNanoModels::load({.directory = std::nullopt,
                                           .capacity = capacity,
                                           .progressHandler = {},
                                           .cancellation = platform::CancellationToken::none(),
                                           .hub = through});
    }
    std::shared_ptr<ChatterboxNanoSynthesizer>
    synthesizer(const fixtures::Script& script, Capacity capacity = Capacity::standard,
                fixtures::VoiceShape voice = {.condRows = 34, .width = 768}) {
        // The files must be in place before load reads them, and the recorder is reset in between
        // so that its calls belong to the new synthesizer.
        fillCache(script, voice);
        kinds.reset();
        return std::make_shared<ChatterboxNanoSynthesizer>(
            std::make_shared<const ChatterboxNanoModels>(load(capacity)));
    }
    fixtures::ChatterboxKinds kinds;
};

} // namespace

TEST_F(ChatterboxNanoTest, AssetsLoadFromTheCacheAndRepairTheirAuxFilesOnce) {
    fillCache({});
    {
        const auto models = load(Capacity::standard, &offlineHub);
        EXPECT_TRUE(log.contains("Chatterbox Nano assets found in cache at " + repoDir().string()));
        EXPECT_TRUE(hub->requests().empty());
        EXPECT_EQ(models.tables->textEmb.rows, 50276);
        // Offline damage: one warning, the error, no fetch.
        fixtures::writeNanoAux(repoDir(), {.condRows = 34, .width = 768, .promptTokens = 3, .promptFeatRows = 7});
        // Seven feature rows do not fit three prompt tokens, which take two mel frames each.
        EXPECT_EQ(failureOf<ChatterboxError>([&] { load(Capacity::standard, &offlineHub); }),
                  "Chatterbox asset is malformed: voice dimensions mismatch");
        EXPECT_EQ(log.messagesContaining("Offline mode: aux assets failed to load and re-fetch blocked. ").size(), 1u);
        EXPECT_TRUE(hub->requests().empty());
    }

    // Online, the same damage on the hub too: deleted, fetched again, still wrong.
    fixtures::writeNanoAux(repo.path(), {.condRows = 34, .width = 768, .promptTokens = 3, .promptFeatRows = 7});
    EXPECT_EQ(failureOf<ChatterboxError>([&] { load(); }), "Chatterbox asset is malformed: voice dimensions mismatch");
    // A single request shows that the repair is tried once and then the error is passed on,
    // instead of looping.
    EXPECT_EQ(hub->requestsContaining("/resolve/main/tables/voice-default.safetensors").size(), 1u);
    // The repair covers the auxiliary files together: vocabulary, merges and added tokens come
    // again although only the voice was wrong.
    EXPECT_EQ(hub->requestsContaining("/resolve/main/tokenizer/").size(), 3u);
}

TEST_F(ChatterboxNanoTest, MissingFilesRunTheHubForTheCapacitysModels) {
    fillCache({});
    // One missing file is enough to make the cache incomplete and start the hub.
    fs::remove(repoDir() / "tokenizer/merges.txt");
    load();
    EXPECT_TRUE(log.contains("Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026"));
    EXPECT_EQ(hub->requestsContaining("/resolve/main/tokenizer/merges.txt").size(), 1u);

    // A standard cache lacks the extended models: the hub fetches them into the same folder.
    fs::remove_all(repoDir() / "FlowMean-N1000-fp16.mlmodelc");
    fs::remove_all(repoDir() / "HiFT-T2000-fp16.mlmodelc");
    const auto extended = load(Capacity::extended);
    EXPECT_EQ(extended.capacity, Capacity::extended);
    EXPECT_FALSE(hub->requestsContaining("FlowMean-N1000-fp16.mlmodelc").empty());
    EXPECT_TRUE(fs::exists(repoDir() / "HiFT-T2000-fp16.mlmodelc"));
}

TEST_F(ChatterboxNanoTest, FlowAndVocoderUseTheCapacitysBuckets) {
    // With P = 150 the prompt fills flow positions 0 to 149 and leaves 350 of 500 for speech.
    const auto standard = synthesizer({}, Capacity::standard, {.condRows = 34, .width = 768, .promptTokens = 150});
    norvox::SplitMix64 rng(4);
    std::vector<std::int64_t> tokens(10, 7);
    tokens.insert(tokens.end(), 3, 4299);
    const auto mel = standard->runFlow(tokens, rng);
    auto calls = kinds.calls();
    ASSERT_EQ(calls.flowTokens.size(), 500u);
    // The 13 tokens sit at 150 to 162; the rest of the bucket is zero padding.
    EXPECT_EQ(calls.flowTokens[162], 4299);
    EXPECT_EQ(calls.flowTokens[163], 0);
    // Two frames per token make 2 * (150 + 13) = 326 noisy frames, so index 325 is the last one
    // with noise.
    EXPECT_NE(calls.z[325], 0.0f);
    EXPECT_EQ(calls.z[326], 0.0f);
    // 26 is the frame count of the 13 new tokens; the prompt's 300 frames are cut off before the
    // vocoder.
    const auto samples = standard->runVocoder(*mel, 26, rng);
    calls = kinds.calls();
    EXPECT_EQ(calls.vocoderMel[25], 325.0f); // flow frame 2P + 25
    EXPECT_EQ(calls.vocoderMel[26], 0.0f);
    // 26 frames of 480 samples each are the upper limit.
    EXPECT_LE(samples.size(), 12480u);
    // The start is faded in: 480 silent samples, then 480 with rising gain.
    EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 480, [](float s) { return s == 0; }));
    EXPECT_LT(samples[480], samples[959]);
    EXPECT_EQ(failureOf<ChatterboxError>([&] { standard->runFlow(std::vector<std::int64_t>(351, 7), rng); }),
              "Chatterbox synthesis failed: flow takes 1 to 350 speech tokens, got 351");

    const auto extended = synthesizer({}, Capacity::extended);
    norvox::SplitMix64 again(4);
    const auto longMel = extended->runFlow(tokens, again);
    extended->runVocoder(*longMel, 26, again);
    calls = kinds.calls();
    EXPECT_EQ(calls.flowTokens.size(), 1000u);
    // 1000 tokens at two frames each, with 80 mel values per frame.
    EXPECT_EQ(calls.flowPromptFeat.size(), 2000u * 80u);
    // 960000 is 2000 frames times 480 samples.
    EXPECT_EQ(calls.noise.size(), 9u * 960000u);
}

TEST_F(ChatterboxNanoTest, BudgetsOfTextAndSpeech) {
    // The script ends speech at the first draw, so a text that fits still fails, but only after
    // its prefill has run.
    const auto synthesizer = this->synthesizer({.tokens = {6562}, .prefillLength = hiLength});
    // "Hi" + 475 x " hi" + "." is 477 ids: L = 34 + 477 + 1 = 512 fits; one more does not.
    EXPECT_EQ(failureOf<ChatterboxError>([&] { synthesizer->synthesize(his(476), {}); }),
              "Text tokenizes to 478 BPE tokens but the usable budget is 477 (the prefill window minus the voice's "
              "conditioning); split the text");
    // The text is refused before any model is called.
    EXPECT_TRUE(kinds.calls().prefillLengths.empty());
    EXPECT_EQ(failureOf<ChatterboxError>([&] { synthesizer->synthesize(his(475), {}); }),
              "Chatterbox synthesis failed: no speech tokens generated");
    EXPECT_EQ(kinds.calls().prefillLengths, (std::vector<std::int64_t>{512}));

    // P = 3: the 495th speech token passes the budget of 494 before it is fed.
    const auto endless = this->synthesizer({.prefillLength = hiLength});
    // The script gives no end token, so only the budget of 497 - 3 can stop the loop.
    const auto tooLong = testsupport::thrown<ChatterboxError>([&] { endless->synthesize("hi", {}); });
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(std::tuple(tooLong->tokens(), tooLong->max()), std::tuple(495, 494));
    // The first token comes from the prefill; the 494 steps yield the others, and the 495th is
    // refused.
    EXPECT_EQ(kinds.calls().decodeLengths.size(), 494u);
    // With every other draw a start token, the extended capacity ends at the 1000th draw.
    std::vector<std::int64_t> halfSpeech;
    halfSpeech.reserve(1000);
    // Even draws give 6561, which is dropped; odd draws give 500 speech tokens between 100 and
    // 149.
    for (int k = 0; k < 1000; ++k)
        halfSpeech.push_back(k % 2 == 0 ? 6561 : 100 + k % 50);
    const auto roomy = this->synthesizer({.tokens = halfSpeech, .prefillLength = hiLength}, Capacity::extended);
    const auto result = roomy->synthesize("hi", {});
    // Dropped tokens use up draws but not the speech budget of 994, so the limit on draws ends the
    // loop, without an error.
    EXPECT_EQ(result.decodeSteps, 1000);
    // 500 speech tokens plus three of silence.
    EXPECT_EQ(result.speechTokenCount, 503);
}

TEST_F(ChatterboxNanoTest, OneRequestFromPrefillToSamples) {
    const auto synthesizer = this->synthesizer({.tokens = {5, 6561, 7, 6562}, .prefillLength = hiLength});
    const auto result = synthesizer->synthesize("hi", {.seed = 3});
    // All four draws count, the dropped 6561 and the end token included.
    EXPECT_EQ(result.decodeSteps, 4);
    EXPECT_EQ(result.speechTokenCount, 5); // 5, 7 and three silence tokens
    EXPECT_LE(result.samples.size(), 5u * 960u);
    const auto calls = kinds.calls();
    // The three prompt tokens come first, hence the offset of 3.
    EXPECT_EQ(std::vector<std::int32_t>(calls.flowTokens.begin() + 3, calls.flowTokens.begin() + 9),
              (std::vector<std::int32_t>{5, 7, 4299, 4299, 4299, 0}));
    // The prefill supplies the first draw, so four draws need three steps, starting at L = 37; the
    // end token is never fed.
    EXPECT_EQ(calls.decodeLengths, (std::vector<std::int64_t>{37, 38, 39}));
    EXPECT_EQ(calls.seededKeys, (std::vector<float>{1, 12, -12}));
    // Rows: conditioning, text ("Hi" is id 1), the start-of-speech row, zeros.
    const auto table = fixtures::tableValue;
    EXPECT_EQ(calls.prefillEmbeds[34 * 768 + 5], table(1, 5));
    EXPECT_EQ(calls.prefillEmbeds[36 * 768 + 5], table(6561, 5));
    EXPECT_EQ(calls.prefillEmbeds[std::size_t{37} * 768], 0.0f);
    // The recorder holds the last step, whose input was 7, the token drawn before the end.
    EXPECT_EQ(calls.stepEmbeds[5], table(7, 5)); // no position embeddings

    // The same seed must repeat both the vocoder noise and the samples, even on a synthesizer
    // already used.
    const auto again = synthesizer->synthesize("hi", {.seed = 3});
    EXPECT_EQ(again.samples, result.samples);
    EXPECT_EQ(kinds.calls().noise, calls.noise);
}

TEST_F(ChatterboxNanoTest, TheManagerLoadsOnceForItsCapacity) {
    fillCache({.tokens = {5, 6562}, .prefillLength = hiLength});
    ChatterboxNanoManager manager(Capacity::extended);
    // No initialize call comes first: synthesize loads the models itself.
    const auto audio = manager.synthesize("hi", {});
    EXPECT_EQ(audio.sampleRate, 24000);
    // Token 5 and three silence tokens give at most 3840 samples, which at 24000 per second is the
    // 0.16s of the log line.
    EXPECT_LE(audio.samples.size(), 4u * 960u);
    const auto entries = log.entries();
    // An absent message yields entries.size(), so the second comparison below is needed to prove
    // that the later message was logged at all.
    const auto position = [&](const std::string& fragment) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].message.find(fragment) != std::string::npos) return i;
        return entries.size();
    };
    EXPECT_LT(position("Chatterbox Nano models ready (extended capacity)"), position("Synthesized 0.16s (4 tokens)"));
    EXPECT_LT(position("Synthesized 0.16s (4 tokens)"), entries.size());
    // The models are already there, so no second "ready" line may appear.
    manager.initialize();
    EXPECT_EQ(log.messagesContaining("Chatterbox Nano models ready").size(), 1u);

    ChatterboxNanoSynthesizer::Result timing;
    // 77760 / 24000 = 3.24 seconds. Whole milliseconds are cut, not rounded (140.9 gives 140), and
    // decoding is shown per step: 1838.7 / 81 = 22.7.
    timing.samples.resize(77760);
    timing.speechTokenCount = 81;
    timing.prefillSeconds = 0.1409;
    timing.decodeSeconds = 1.8387;
    timing.decodeSteps = 81;
    timing.flowSeconds = 0.3101;
    timing.vocoderSeconds = 0.1905;
    EXPECT_EQ(ChatterboxNanoManager::timingLine(timing),
              "Synthesized 3.24s (81 tokens): prefill 140ms, decode 22.7ms/token, flow 310ms, vocoder 190ms");
}
