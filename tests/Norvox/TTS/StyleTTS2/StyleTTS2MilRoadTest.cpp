#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/StyleTTS2Fakes.hpp"
#include "tests/support/StyleTTS2MilFixtures.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace norvox {
namespace {

using testsupport::styletts2::StyleTTS2MilNetwork;

class StyleTTS2MilRoad : public hubtest::HubTest {};

// The eight default stage models downloaded from the hub as ML Program bundles: IPA and a
// reference recording become the samples of the networks with the synthesizer's glue (style
// blend, rounded durations, alignment, one-frame shift, tail trim) computed in loops.
TEST_F(StyleTTS2MilRoad, SpeaksIpaInTheReferenceVoiceThroughTheEightStages) {
    const StyleTTS2MilNetwork network;
    testsupport::TempDir styleRepo, kokoroRepo;
    network.write(styleRepo.path() / "iteration_3" / "compiled");
    testsupport::styletts2::writeKokoroFrontEnd(kokoroRepo.path(), testsupport::styletts2::lexiconJson());
    startHub();
    hub->addRepository("Norvale/StyleTTS-2-coreml", styleRepo.path());
    hub->addRepository("Norvale/kokoro-82m-coreml", kokoroRepo.path());
    const auto voice = home.path() / "voice.wav";
    testsupport::audio::writeAudioFile(voice, 24000, {testsupport::audio::sine(220, 24000, 6000)});

    G2PModel wordModel(platform::files::FileSystem::standard());
    StyleTTS2Manager::Options options;
    options.wordModel = &wordModel;
    options.grammar = {};
    StyleTTS2Manager manager(std::move(options));
    manager.initialize();
    constexpr float alpha = 0.3f, beta = 0.7f;
    constexpr std::uint64_t seed = 11;
    const auto samples = manager.synthesizeIpa("həlˈoʊ", voice, alpha, beta, seed);

    const auto mel = manager.referenceMel(voice);
    StyleTTS2NoiseSource noise(seed);
    const auto expected = network.speak({.tokens = {0, 50, 83, 54, 156, 57, 135}, // the pad, then "həlˈoʊ"
                                         .mel = mel.mel,
                                         .melFrames = mel.frames,
                                         .alpha = alpha,
                                         .beta = beta,
                                         .noise = noise.nextGaussianArray(256 + 1024)});
    ASSERT_GT(expected.smallestMargin, 0.01); // float noise cannot move a duration across a rounding boundary
    const auto frames = std::accumulate(expected.durations.begin(), expected.durations.end(), std::int64_t{0});
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(frames * 16 - 50));
    testsupport::mil::expectClose(std::vector<double>(samples.begin(), samples.end()), expected.audio,
                                  testsupport::mil::tolerance("fp32"));
}

} // namespace
} // namespace norvox
