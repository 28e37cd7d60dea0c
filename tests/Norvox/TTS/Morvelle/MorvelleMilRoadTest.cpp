#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Morvelle/MorvelleManager.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/KokoroRepositoryWriter.hpp"
#include "tests/support/MorvelleMilFixtures.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace norvox {
namespace {

using testsupport::morvelle::MorvelleMilNetwork;

class MorvelleMilRoad : public hubtest::HubTest {};

// The int8 models downloaded from the hub as ML Program bundles: phonemes become the samples of
// the text model's features held for their frames at the given speed, run through the acoustic
// model with the seeded noise.
TEST_F(MorvelleMilRoad, SpeaksPhonemesThroughTheTextAndAcousticModels) {
    const MorvelleMilNetwork network;
    network.write(repo.path() / "morvelle");
    testsupport::kokoro::writeKokoroSharedAssets(repo.path() / "kokoro"); // the English front end's G2P
    startHub();
    hub->addRepository("Norvale/morvelle-8m-coreml", repo.path() / "morvelle");
    hub->addRepository("Norvale/kokoro-82m-coreml", repo.path() / "kokoro");
    constexpr float speed = 0.8f;
    constexpr std::uint64_t seed = 5;
    const auto expected = network.speak({0, 8, 29, 12, 30, 15, 0}, speed, seed); // "həlˈo" between boundaries
    ASSERT_GT(expected.smallestMargin, 0.01); // float noise cannot move a duration across a rounding boundary

    G2PModel g2p(platform::files::FileSystem::standard());
    MorvelleManager manager(norvox::ModelHub::standard(), g2p, MorvelleVariant::int8, home.path() / "Models",
                            platform::coreml::MLComputeUnits::cpuOnly);
    manager.initialize();
    const auto samples = manager.synthesizePhonemes("həlˈo", speed, seed);

    const auto frames = std::accumulate(expected.frames.begin(), expected.frames.end(), std::int64_t{0});
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(frames * 600));
    testsupport::mil::expectClose(std::vector<double>(samples.begin(), samples.end()), expected.audio,
                                  testsupport::mil::tolerance("fp32"));
}

} // namespace
} // namespace norvox
