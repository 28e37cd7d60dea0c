/*
 * Checks NeuTTS from the choice of a single token up to the manager's log lines. A fake repository
 * with scripted models is written to the hub or straight into the cache, NeuTtsModels::load()
 * picks it up, and synthesize() runs the prefill, the decode loop and the codec. The kinds member
 * records what those models were given, so the tests can count draws and codes as well as samples.
 * Files must be written before the models are loaded, because the script takes effect through
 * them.
 */
#include "Norvox/Foundation/AssetDownloader.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsManager.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsPrompt.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsSynthesizer.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/NeuTtsFakes.hpp"

#include <gtest/gtest.h>

using norvox::NeuTtsManager;
using norvox::NeuTtsModels;
using norvox::NeuTtsSynthesizer;
using norvox::SplitMix64;
using testsupport::failureOf;
namespace fixtures = testsupport::neutts;
namespace fs = std::filesystem;

namespace {

constexpr const char* remote = "Norvale/neutts-2e-coreml";
// The fixture prompt for "hi" and a neutral "hi": start, "hi", " hi" ("Ġhi"), end, generation
// start, three codes.
constexpr std::int64_t promptLength = 8;

// The hub holds a repository with the default script. Tests that need special behaviour write
// their own script into the cache instead, where it is found before the hub is asked.
class NeuTtsTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        fixtures::writeRepository(repo.path(), {});
        startHub();
        hub->addRepository(remote, repo.path());
    }
    // NeuTtsModels::load() takes no path, so the tests have to write to the place it looks in by
    // itself, below the temporary home.
    fs::path cacheRoot() const { return home.path() / ".cache/norvox/Models"; }
    fs::path repoDir() const { return cacheRoot() / "neutts-2e"; }
    void fillCache(const fixtures::Script& script) const { fixtures::writeRepository(repoDir(), script); }
    // The order matters: the script goes into the cache, the records are cleared, and only then
    // are the models loaded. Afterwards kinds.calls() covers just this synthesizer. A second call
    // overwrites the same cache folder.
    std::shared_ptr<NeuTtsSynthesizer> synthesizer(const fixtures::Script& script) {
        fillCache(script);
        kinds.reset();
        return std::make_shared<NeuTtsSynthesizer>(std::make_shared<const NeuTtsModels>(NeuTtsModels::load()));
    }
    fixtures::NeuTtsKinds kinds;
};

std::vector<float> weights(std::initializer_list<float> values) { return values; }

} // namespace

TEST(NeuTtsSampling, TopKKeepsTheLargestAndNeverAnEmptySlot) {
    // Ids 1 and 3 tie for the largest value, which makes the handling of ties visible.
    const auto logits = weights({1, 5, 3, 5, 2});
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        SplitMix64 rng(seed);
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 1, 1, std::nullopt, rng), 1); // the first largest
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 0, 1, std::nullopt, rng), 1); // clamped to 1
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 1, 1, 1, rng), 3);            // 1 excluded
        // A k above the number of logits keeps all five. Dividing by 1e-6 turns the gap between 5
        // and 3 into 2000000 in the exponent, so only the two tied ids can still be drawn, and
        // either may come.
        const auto wide = NeuTtsSynthesizer::sampleTopK(logits, 100, 0, std::nullopt, rng);
        EXPECT_TRUE(wide == 1 || wide == 3) << wide; // temperature 0 acts as 1e-6
        // Id 0 is excluded and k is far larger than what remains, the case in which unused slots
        // could be drawn by mistake.
        const auto all = NeuTtsSynthesizer::sampleTopK(weights({0, 0}), 100, 1, 0, rng);
        EXPECT_EQ(all, 1); // the one id left, never -1
    }
    SplitMix64 rng(1);
    // With no logits there is nothing to draw from, and the result is 0 instead of a read past the
    // end.
    EXPECT_EQ(NeuTtsSynthesizer::sampleTopK({}, 5, 1, std::nullopt, rng), 0);
}

TEST_F(NeuTtsTest, AssetsComeFromTheCacheOrTheHubAndSpeakerFilesOneByOne) {
    fillCache({});
    NeuTtsModels::load();
    EXPECT_TRUE(log.contains("NeuTTS-2E assets found in cache at " + repoDir().string()));
    EXPECT_TRUE(hub->requests().empty());

    // One missing file is enough to leave the pure cache path, but only that file is fetched: a
    // single samples request goes out although the other speakers have files too.
    fs::remove(repoDir() / "samples/sophie.json");
    const auto models = NeuTtsModels::load();
    EXPECT_TRUE(log.contains("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026"));
    EXPECT_EQ(hub->requestsContaining("/resolve/main/samples/").size(), 1u);
    EXPECT_EQ(hub->requestsContaining("/resolve/main/samples/sophie.json").size(), 1u);
    // The models don't share one setting: the prefill may use every unit, while the codec is kept
    // off the GPU.
    EXPECT_EQ(models.prefill->configuration().computeUnits(), platform::coreml::MLComputeUnits::all);
    EXPECT_EQ(models.codec->configuration().computeUnits(), platform::coreml::MLComputeUnits::cpuAndNeuralEngine);

    fs::remove(repoDir() / "samples/paul.json");
    // The hub now refuses a file that the cache lacks, so the load has to fail with the server's
    // status and the file's path.
    hub->scriptFile("samples/paul.json", {testsupport::FakeHub::Fault::withStatus(404)});
    EXPECT_EQ(failureOf<norvox::AssetDownloader::Error>([] { NeuTtsModels::load(); }),
              "Unexpected response (status 404) while downloading neutts samples/paul.json");
    // A failed download must leave no file behind, or the next load would take it for a cached
    // one.
    EXPECT_FALSE(fs::exists(repoDir() / "samples/paul.json"));
}

TEST_F(NeuTtsTest, TheEndTokenWaitsFiftyDrawsAndTheCodecSeesAtMost2000Codes) {
    // The end token is scripted as most probable from the first draw on: it comes at the 51st.
    std::vector<std::int64_t> endAlways(60, fixtures::endToken);
    const auto eager = synthesizer({.tokens = endAlways, .promptLength = promptLength});
    const auto result = eager->synthesize("hi", {.topK = 1});
    // The end token is held back for 50 draws and accepted on the next. That last draw counts as a
    // decode step but yields no code, hence 51 steps and 50 codes.
    EXPECT_EQ(result.decodeSteps, 51);
    EXPECT_EQ(result.codeCount, 50);
    const auto calls = kinds.calls();
    EXPECT_EQ(calls.prefillLength, promptLength);
    EXPECT_EQ(calls.seeded, (std::vector<float>{1, 28, -28}));
    ASSERT_EQ(calls.codecCodes.size(), 50u);
    EXPECT_EQ(calls.codecCodes[0], 0);
    // Each code becomes 480 samples, so 50 codes make 24000, one second at 24000 Hz.
    EXPECT_EQ(result.samples.size(), 50u * 480u);

    // Without an end the loop runs to position 2047: 2039 draws, of which the codec gets 2000.
    const auto endless = synthesizer({.promptLength = promptLength});
    const auto longest = endless->synthesize("hi", {.topK = 1});
    EXPECT_EQ(longest.decodeSteps, 2047 - promptLength);
    // codeCount counts the codes drawn, not those turned into sound: it stays at 2039 although the
    // codec below receives 2000.
    EXPECT_EQ(longest.codeCount, 2047 - promptLength);
    EXPECT_EQ(kinds.calls().codecCodes.size(), 2000u);
    EXPECT_EQ(kinds.calls().decodeLengths.back(), 2046); // its logits go unused
}

TEST_F(NeuTtsTest, AFullPromptLeaves1279Draws) {
    // Paul's reference fills the window: 768 ids.
    fillCache({.promptLength = 768});
    std::string codes = "[";
    // The usual prompt has 8 ids, 3 of them codes, so 5 are fixed. 763 codes bring it to 768.
    for (int i = 0; i < 768 - promptLength + 3; ++i)
        codes += (i > 0 ? "," : "") + std::to_string(i);
    // This has to follow fillCache(), which writes its own speaker files, and come before the load
    // below.
    platform::files::writeAtomically(repoDir() / "samples/paul.json", R"({"codes": )" + codes + R"(], "text": "hi"})");
    kinds.reset();
    const NeuTtsSynthesizer synthesizer(std::make_shared<const NeuTtsModels>(NeuTtsModels::load()));
    const auto result = synthesizer.synthesize("hi", {.speaker = "paul", .topK = 1});
    EXPECT_EQ(kinds.calls().prefillLength, 768);
    // Draws go on up to position 2047, so a prompt of 768 leaves 2047 - 768 = 1279. That is below
    // the codec's 2000, and all of them reach it.
    EXPECT_EQ(result.decodeSteps, 1279);
    EXPECT_EQ(kinds.calls().codecCodes.size(), 1279u);
}

TEST_F(NeuTtsTest, FaultsAreReportedBeforeTheyDoHarm) {
    using Error = NeuTtsSynthesizer::SynthesisError;
    // Only text tokens, then the end: no speech.
    std::vector<std::int64_t> text;
    // Ids 20 and 21 alternate for the 50 draws in which the end token is barred, and the end
    // follows as the 51st. Neither id is a speech code, so the codec would have nothing to decode.
    text.reserve(51);
    for (int k = 0; k < 50; ++k)
        text.push_back(20 + k % 2);
    text.push_back(fixtures::endToken);
    EXPECT_EQ(failureOf<Error>(
                  [&] { synthesizer({.tokens = text, .promptLength = promptLength})->synthesize("hi", {.topK = 1}); }),
              "The language model produced no speech tokens");

    // The tokens are sound here, so the run gets as far as the codec's audio. Its element type is
    // refused, and the message carries the type's raw value, 65600 for float64.
    EXPECT_EQ(failureOf<Error>([&] {
                  synthesizer({.tokens = std::vector<std::int64_t>(60, fixtures::endToken),
                               .promptLength = promptLength,
                               .audioType = "float64"})
                      ->synthesize("hi", {.topK = 1});
              }),
              "Model output 'unexpected dataType 65600' missing or has unexpected type");

    // Short caches are refused before the state is written or the decoder runs.
    EXPECT_EQ(
        failureOf<Error>([&] { synthesizer({.promptLength = promptLength, .cacheLayers = 27})->synthesize("hi", {}); }),
        "Model output 'kv_k' missing or has unexpected type");
    // synthesizer() cleared the records, so decoder calls from the cases above can't hide one made
    // here.
    EXPECT_TRUE(kinds.calls().decodeLengths.empty());

    const auto sound =
        synthesizer({.tokens = std::vector<std::int64_t>(60, fixtures::endToken), .promptLength = promptLength});
    // The message lists the speakers that can be chosen. The same synthesizer is used again below,
    // so a refused speaker must not leave it unusable.
    EXPECT_EQ(failureOf<norvox::NeuTtsPrompt::PromptError>([&] { sound->synthesize("hi", {.speaker = "bob"}); }),
              "Unknown speaker 'bob'. Available: emily, paul, sophie, steven");
    // Equal seeds draw the same.
    const auto first = sound->synthesize("hi", {.seed = 5});
    // Both runs use one synthesizer, so this also shows that neither the caches nor the random
    // state of the first run leak into the second.
    EXPECT_EQ(sound->synthesize("hi", {.seed = 5}).samples, first.samples);
}

TEST_F(NeuTtsTest, OutputsWithOtherStridesReadAsPackedOnes) {
    const fixtures::Script packed{.tokens = std::vector<std::int64_t>(60, fixtures::endToken),
                                  .promptLength = promptLength};
    // The packed result is computed first, because the next synthesizer() call replaces the model
    // files in the cache.
    const auto expected = synthesizer(packed)->synthesize("hi", {.seed = 3});
    auto spread = packed;
    // Only the memory layout of the outputs changes, not their values. Code that walked the buffer
    // as if it were packed would pick up wrong numbers and fail the comparison of samples.
    spread.spreadOut = true;
    const auto result = synthesizer(spread)->synthesize("hi", {.seed = 3});
    EXPECT_EQ(result.codeCount, expected.codeCount);
    EXPECT_EQ(result.samples, expected.samples);
}

TEST_F(NeuTtsTest, TheManagerLoadsOnceAndLogsTheTiming) {
    fillCache({.tokens = std::vector<std::int64_t>(60, fixtures::endToken), .promptLength = promptLength});
    NeuTtsManager manager;
    // No initialize() comes before this: the first synthesis loads the models itself.
    const auto audio = manager.synthesize("hi", {.topK = 1});
    EXPECT_EQ(audio.sampleRate, 24000);
    const auto entries = log.entries();
    // Gives the index of the first log entry containing the fragment, or the number of entries if
    // there is none. A missing line thus sorts last, which is why the timing line is also checked
    // against entries.size().
    const auto position = [&](const std::string& fragment) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].message.find(fragment) != std::string::npos) return i;
        return entries.size();
    };
    EXPECT_LT(position("NeuTTS-2E models ready"), position("Synthesized 1.00s (50 codes): prefill "));
    EXPECT_LT(position("Synthesized 1.00s (50 codes): prefill "), entries.size());
    // The models are already loaded, so this call must neither load them again nor log a second
    // ready line.
    manager.initialize();
    EXPECT_EQ(log.messagesContaining("NeuTTS-2E models ready").size(), 1u);

    // The figures follow from the fields: 60000 samples at 24000 Hz are 2.50 s, and 2.675 s over
    // 125 steps are 21.4 ms per token. The prefill's 180.5 ms appears as 180.
    NeuTtsSynthesizer::Result timing;
    timing.samples.resize(60000);
    timing.codeCount = 125;
    timing.prefillSeconds = 0.1805;
    timing.decodeSeconds = 2.675;
    timing.decodeSteps = 125;
    timing.codecSeconds = 0.095;
    EXPECT_EQ(NeuTtsManager::timingLine(timing),
              "Synthesized 2.50s (125 codes): prefill 180ms, decode 21.4ms/token, codec 95ms");
}
