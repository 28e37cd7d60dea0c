#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Tessary/TessaryManager.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/TessaryMilFixtures.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace norvox {
namespace {

using testsupport::tessary::TessaryMilNetwork;

class TessaryMilRoad : public hubtest::HubTest {};

// The micro models downloaded from the hub as ML Program bundles: an IPA chunk becomes the
// samples of the encoder's priors expanded by its durations, drawn with the seeded noise and
// run through the smallest bucket that holds the frames, cut to them and faded at both ends.
TEST_F(TessaryMilRoad, SpeaksAnIpaChunkThroughTheEncoderAndItsFrameBucket) {
    const TessaryMilNetwork network;
    network.write(repo.path());
    startHub();
    hub->addRepository("Norvale/tessary-v2-coreml", repo.path());
    constexpr float noiseScale = 0.8f, speed = 1.25f;
    const std::vector<std::int32_t> tokens{0, 50, 0, 83, 0, 54, 0, 156, 0, 57, 0, 135, 0}; // "həlˈoʊ", interspersed
    const auto expected = network.speak(tokens, noiseScale, speed, 7);
    ASSERT_GT(expected.smallestMargin, 0.01); // fp16 noise cannot move a duration across a whole frame

    G2PModel wordModel(platform::files::FileSystem::standard());
    TessaryManager::Options options;
    options.noiseScale = noiseScale;
    options.speed = speed;
    options.wordModel = &wordModel;
    options.grammar = {};
    TessaryManager manager(std::move(options));
    manager.initialize(); // the English front end is not served: IPA still speaks
    const auto samples = manager.synthesizeIpa("həlˈoʊ", 7);

    const auto frames = std::accumulate(expected.durations.begin(), expected.durations.end(), std::int64_t{0});
    ASSERT_LE(frames, 256); // the first bucket
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(frames * 256));
    testsupport::mil::expectClose(std::vector<double>(samples.begin(), samples.end()), expected.audio,
                                  testsupport::mil::tolerance("fp16"));
}

} // namespace
} // namespace norvox
