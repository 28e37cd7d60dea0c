#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneManager.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Assets.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3NativeSource.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/Norvox/TTS/Kokoro/KokoroRepo.hpp"
#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/KokoroV3MilFixtures.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace norvox {
namespace {

using testsupport::kokoro::KokoroV3MilSet;
namespace assets = KokoroAneV3Assets;

constexpr const char* v3Revision = "test-v3-revision";
constexpr const char* baseRevision = "test-base-revision";

class KokoroV3MilRoad : public hubtest::HubTest {
protected:
    testsupport::TempDir base;
};

// "həlˈo wˈərld." said `times` times, separated by spaces, and its ids between the start and
// end id 0.
std::pair<std::string, std::vector<std::int32_t>> repeated(int times) {
    const std::vector<std::int32_t> phrase{8, 29, 12, 30, 15, 27, 23, 30, 29, 18, 12, 4, 28};
    std::string phonemes;
    std::vector<std::int32_t> ids{0};
    for (int k = 0; k < times; ++k) {
        if (k > 0) {
            phonemes += " ";
            ids.push_back(27);
        }
        phonemes += "həlˈo wˈərld.";
        ids.insert(ids.end(), phrase.begin(), phrase.end());
    }
    ids.push_back(0);
    return {phonemes, ids};
}

// The English v3 set downloaded from the hub (packages and compiled bundles, as the hub ships
// them), installed, compiled and loaded by the store, and spoken on both roads: a short phrase
// through a text bucket, the durations, an alignment whose frame count is their sum, the
// prosody, a decoder bucket, the generator on the engine's own harmonic source and the tail; a
// long one, beyond every bucket, through the flexible text encoder, the noise and the vocoder.
TEST_F(KokoroV3MilRoad, SpeaksThroughTheBucketsAndTheFlexibleModels) {
    const KokoroV3MilSet set;
    const auto pins = set.write(repo.path(), base.path(), baseRevision);
    startHub();
    hub->addRepository(kokorotest::kokoroRepo, repo.path(), v3Revision);
    hub->addRepository(kokorotest::kokoroRepo, base.path(), baseRevision);
    const assets::ScopedPinsOverride pinned(assets::Pins{v3Revision, baseRevision, pins.manifestSha256,
                                                         pins.manifestSha256, pins.manifestSha256, pins.vocabBytes,
                                                         pins.vocabSha256});
    const KokoroAneV3NativeSource source(
        KokoroAneV3NativeSource::Parameters::fromJson(testsupport::kokoro::nativeSourceJson()));
    KokoroAneModelCacheMigrationCoordinator coordinator;
    G2PModel g2p(platform::files::FileSystem::standard());
    KokoroAneManager::Options options;
    options.version = KokoroAneVersion::v3;
    KokoroAneManager manager(options, coordinator, g2p);

    constexpr float speed = 0.75f;
    for (const auto& [times, fast] : std::vector<std::pair<int, bool>>{{1, true}, {5, false}}) {
        SCOPED_TRACE(times);
        const auto [phonemes, ids] = repeated(times);
        const auto scalars = static_cast<std::size_t>(14 * times - 1);
        const auto expected = set.speak(
            ids, scalars, speed, [&](const std::vector<float>& f0) { return source.spectrum(source.waveform(f0)); });
        ASSERT_GT(expected.smallestMargin, 0.01); // fp16 noise cannot move a duration across a rounding boundary
        const auto frames = std::accumulate(expected.durations.begin(), expected.durations.end(), 0);
        ASSERT_EQ(frames <= 200, fast); // the largest decoder bucket holds the short phrase only

        const auto result = manager.synthesizeFromPhonemesDetailed(phonemes, std::nullopt, speed);
        EXPECT_EQ(result.inputIds, ids);
        EXPECT_EQ(result.predictedDurations, expected.durations);
        EXPECT_EQ(result.acousticFrames, frames);
        EXPECT_EQ(result.usedFastVocoder, fast);
        ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(600 * frames));
        testsupport::mil::expectClose(std::vector<double>(result.samples.begin(), result.samples.end()), expected.audio,
                                      testsupport::mil::tolerance("fp16"));
        EXPECT_GT(fast ? result.timings.generator : result.timings.vocoder, 0);
    }
}

} // namespace
} // namespace norvox
