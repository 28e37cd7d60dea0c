#include "Norvox/TTS/LuxTTS/LuxTtsMelExtractor.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsModelStore.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsSynthesizer.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LuxTtsFakes.hpp"
#include "tests/support/LuxTtsMilFixtures.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace norvox {
namespace {

using testsupport::luxtts::LuxTtsMilNetwork;

class LuxTtsMilRoad : public hubtest::HubTest {};

// The gpu variant's encoder and decoder and the vocoders downloaded from the hub as ML Program
// bundles: a prompt recording and the tokens of prompt and text become the vocoded frames the
// decoder's velocity carried from the seeded noise over the four steps, spoken in the smallest
// bucket and cut one hop short.
TEST_F(LuxTtsMilRoad, SpeaksTextInThePromptsVoiceThroughTheFlowSteps) {
    const LuxTtsMilNetwork network;
    testsupport::luxtts::writeRepository(repo.path(), {.variants = {"gpu"}}); // tokens and configuration
    for (const char* bundle : {"gpu/TextEncoder.mlmodelc", "gpu/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
                               "vocoder/Vocoder555.mlmodelc"})
        std::filesystem::remove_all(repo.path() / bundle);
    network.write(repo.path());
    startHub();
    hub->addRepository("Norvale/luxtts-coreml", repo.path());
    const auto prompt = testsupport::audio::sine(220, 24000, 24000);
    std::vector<std::int64_t> promptTokens(10), textTokens(20);
    std::iota(promptTokens.begin(), promptTokens.end(), 3);
    std::iota(textTokens.begin(), textTokens.end(), 40);
    constexpr std::uint64_t seed = 9;

    LuxTtsMilNetwork::Pass pass{.tokens = promptTokens,
                                .promptTokens = 10,
                                .promptMel = LuxTtsMelExtractor().extract(prompt),
                                .speed = 1.0,
                                .noise = {}};
    pass.tokens.insert(pass.tokens.end(), textTokens.begin(), textTokens.end());
    pass.noise = LuxTtsSynthesizer::noise(seed, static_cast<std::size_t>(LuxTtsMilNetwork::featuresLength(pass)) * 100);
    const auto expected = network.speak(pass);
    ASSERT_EQ(expected.generatedFrames, 188); // 94 prompt frames: the first bucket holds them

    const auto store = std::make_shared<LuxTtsModelStore>(norvox::ModelHub::standard(), std::nullopt, "gpu",
                                                          platform::coreml::MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    const LuxTtsSynthesizer synthesizer(AppLogger("LuxTtsSynthesizer"), store);
    const auto result = synthesizer.synthesize(promptTokens, textTokens, prompt, 1.0f, seed);

    EXPECT_EQ(result.generatedFrames, expected.generatedFrames);
    testsupport::mil::expectClose(std::vector<double>(result.samples.begin(), result.samples.end()), expected.audio,
                                  testsupport::mil::tolerance("fp32"));
}

} // namespace
} // namespace norvox
