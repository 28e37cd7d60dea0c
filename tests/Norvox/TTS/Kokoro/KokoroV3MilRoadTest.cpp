#include "Norvox/TTS/Frontend/G2PModel.hpp"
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

// The English v3 set downloaded from the hub (packages and compiled bundles, as the hub ships
// them), installed, compiled and loaded by the store, and run on its fast road: a text bucket,
// the durations, an alignment whose frame count is their sum, the prosody, a decoder bucket,
// the generator on the engine's own harmonic source, and the tail.
TEST_F(KokoroV3MilRoad, SpeaksPhonemesThroughTheBucketsDecoderAndGenerator) {
    const KokoroV3MilSet set;
    const auto pins = set.write(repo.path(), base.path(), baseRevision);
    startHub();
    hub->addRepository(kokorotest::kokoroRepo, repo.path(), v3Revision);
    hub->addRepository(kokorotest::kokoroRepo, base.path(), baseRevision);
    const assets::ScopedPinsOverride pinned(assets::Pins{v3Revision, baseRevision, pins.manifestSha256,
                                                         pins.manifestSha256, pins.manifestSha256, pins.vocabBytes,
                                                         pins.vocabSha256});

    const std::string phonemes = "həlˈo wˈərld."; // 13 scalars, all in the vocabulary
    const std::vector<std::int32_t> ids{0, 8, 29, 12, 30, 15, 27, 23, 30, 29, 18, 12, 4, 28, 0};
    constexpr float speed = 0.75f;
    const KokoroAneV3NativeSource source(
        KokoroAneV3NativeSource::Parameters::fromJson(testsupport::kokoro::nativeSourceJson()));
    const auto expected =
        set.speak(ids, 13, speed, [&](const std::vector<float>& f0) { return source.spectrum(source.waveform(f0)); });
    ASSERT_GT(expected.smallestMargin, 0.01); // fp16 noise cannot move a duration across a rounding boundary
    const auto frames = std::accumulate(expected.durations.begin(), expected.durations.end(), 0);
    ASSERT_LE(frames, 120); // the first decoder bucket holds the utterance

    KokoroAneModelCacheMigrationCoordinator coordinator;
    G2PModel g2p;
    KokoroAneManager::Options options;
    options.version = KokoroAneVersion::v3;
    KokoroAneManager manager(options, coordinator, g2p);
    const auto result = manager.synthesizeFromPhonemesDetailed(phonemes, std::nullopt, speed);

    EXPECT_EQ(result.inputIds, ids);
    EXPECT_EQ(result.predictedDurations, expected.durations);
    EXPECT_EQ(result.acousticFrames, frames);
    EXPECT_TRUE(result.usedFastVocoder);
    ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(600 * frames));
    testsupport::mil::expectClose(std::vector<double>(result.samples.begin(), result.samples.end()), expected.audio,
                                  testsupport::mil::tolerance("fp16"));
    EXPECT_GT(result.timings.decoder, 0);
    EXPECT_GT(result.timings.generator, 0);
}

} // namespace
} // namespace norvox
