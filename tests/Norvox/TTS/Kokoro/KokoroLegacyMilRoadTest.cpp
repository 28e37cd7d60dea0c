#include "Norvox/Hub/Repo.hpp"
#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneManager.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/KokoroLegacyMilFixtures.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace norvox {
namespace {

using testsupport::kokoro::KokoroLegacyMilChain;

class KokoroLegacyMilRoad : public hubtest::HubTest {};

// The English model folder downloaded from the hub as seven ML Program bundles: phonemes become
// the samples of the network's own chain, every stage fed the tensors of its contract, with the
// default voice's row for the phoneme count and the speed the duration model applies.
TEST_F(KokoroLegacyMilRoad, SpeaksPhonemesThroughTheSevenCompiledStages) {
    const KokoroLegacyMilChain chain;
    chain.write(repo.path());
    serveRepository(Repo::kokoroAne, repo.path());
    const std::string phonemes = "həlˈo wˈərld."; // 13 scalars, all in the vocabulary
    const std::vector<std::int32_t> ids{0, 8, 29, 12, 30, 15, 27, 23, 30, 29, 18, 12, 4, 28, 0};
    constexpr float speed = 0.75f;
    const auto expected = chain.speak(ids, 13, speed);
    ASSERT_GT(expected.smallestMargin, 0.01); // fp16 noise cannot move a duration across a rounding boundary

    KokoroAneModelCacheMigrationCoordinator coordinator;
    G2PModel g2p(platform::files::FileSystem::standard());
    KokoroAneManager manager({}, coordinator, g2p);
    const auto result = manager.synthesizeFromPhonemesDetailed(phonemes, std::nullopt, speed);

    EXPECT_EQ(result.inputIds, ids);
    EXPECT_EQ(result.predictedDurations, expected.durations);
    const auto frames = std::accumulate(expected.durations.begin(), expected.durations.end(), 0);
    EXPECT_EQ(result.acousticFrames, frames);
    ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(frames * KokoroLegacyMilChain::samplesPerFrame));
    EXPECT_EQ(result.sampleRate, 24000);
    testsupport::mil::expectClose(std::vector<double>(result.samples.begin(), result.samples.end()), expected.audio,
                                  testsupport::mil::tolerance("fp16"));
    EXPECT_GT(result.timings.vocoder, 0);
}

} // namespace
} // namespace norvox
