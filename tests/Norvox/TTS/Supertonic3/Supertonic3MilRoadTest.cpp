#include "Norvox/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Supertonic3MilFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

using testsupport::supertonic3::Supertonic3MilNetwork;

class Supertonic3MilRoad : public hubtest::HubTest {};

// Uniforms in [0, 1) from a fixed sequence, so the manager's latent and the reference's agree.
std::function<float()> uniforms() {
    return [state = std::uint32_t{12345}]() mutable {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) * 0x1p-24F;
    };
}

// The repository downloaded from the hub as ML Program bundles: a sentence becomes the vocoded
// latent the vector estimator denoised in its smallest bucket over the steps, cut to the
// duration the predictor gave at the speed.
TEST_F(Supertonic3MilRoad, SpeaksASentenceThroughTheBucketedVectorEstimator) {
    const Supertonic3MilNetwork network;
    network.write(repo.path());
    startHub();
    hub->addRepository("Norvale/supertonic-3-coreml", repo.path());
    const auto ttl = testsupport::mil::noise(50 * 256, 1.0, 61), dp = testsupport::mil::noise(8 * 16, 1.0, 62);
    const Supertonic3VoiceStyle voice{"v", {ttl.begin(), ttl.end()}, {1, 50, 256}, {dp.begin(), dp.end()}, {1, 8, 16}};
    const std::string text = "Hello there.";
    constexpr int steps = 3;
    constexpr float speed = 1.25f;

    Supertonic3Manager::Options options;
    options.rng = uniforms();
    Supertonic3Manager manager(std::move(options));
    manager.initialize();
    const auto result = manager.synthesize(text, "en", voice, steps, speed);

    const auto encoded = Supertonic3UnicodeProcessor(Supertonic3MilNetwork::indexer())
                             .encode(std::vector<std::string>{text}, std::vector<std::string>{"en"});
    const auto expected = network.speak({.ids = encoded.ids[0],
                                         .mask = encoded.mask[0],
                                         .styleTtl = voice.ttlValues,
                                         .styleDp = voice.dpValues,
                                         .steps = steps,
                                         .speed = speed,
                                         .uniforms = uniforms()});
    const auto samples = expected.duration * 44100;
    ASSERT_GT(std::abs(samples - std::round(samples)), 0.05); // float noise cannot change the sample count
    EXPECT_NEAR(result.duration, expected.duration, 1e-5);
    ASSERT_EQ(result.samples.size(), expected.audio.size());
    testsupport::mil::expectClose(std::vector<double>(result.samples.begin(), result.samples.end()), expected.audio,
                                  testsupport::mil::tolerance("fp32"));
}

} // namespace
} // namespace norvox
