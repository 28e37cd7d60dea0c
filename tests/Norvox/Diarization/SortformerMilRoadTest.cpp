#include "Norvox/Diarization/SortformerDiarizer.hpp"
#include "Norvox/Diarization/SortformerFeatureLoader.hpp"
#include "Norvox/Diarization/SortformerModels.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/SortformerMilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::sortformer::SortformerMilNetwork;

class SortformerMilRoad : public hubtest::HubTest {};

// The default model downloaded from the hub as the ML Program of the real contract: over five
// seconds, long enough for the FIFO to spill into the speaker cache that later chunks see, the
// whole-input timeline holds the network's own probabilities.
TEST_F(SortformerMilRoad, DiarizesThroughTheCompiledBundle) {
    testsupport::mil::registerMLProgramFormat();
    const SortformerMilNetwork network;
    network.write(repo.path());
    serveRepository(Repo::sortformer, repo.path());
    const auto tones = testsupport::mil::tones(80000, 23);
    const std::vector<float> audio(tones.begin(), tones.end());

    const auto config = SortformerConfig::defaultValue();
    std::vector<SortformerMilNetwork::Chunk> chunks;
    SortformerFeatureLoader loader(config, audio);
    while (const auto chunk = loader.next()) {
        const auto s = config.subsamplingFactor;
        chunks.push_back({chunk->chunkFeatures, chunk->chunkLength, (chunk->leftOffset + s / 2) / s,
                          (chunk->rightOffset + s - 1) / s});
    }
    ASSERT_GE(chunks.size(), 8u); // the eighth chunk sees a speaker cache
    const auto expected = network.diarize(chunks);

    SortformerDiarizer diarizer(config, DiarizerTimelineConfig::sortformerDefault());
    diarizer.initialize(
        SortformerModels::loadFromHub(config, {.computeUnits = platform::coreml::MLComputeUnits::cpuOnly}));
    const auto& timeline = diarizer.processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
    const auto predictions = timeline.finalizedPredictions();
    testsupport::mil::expectClose(std::vector<double>(predictions.begin(), predictions.end()), expected, 1e-4);
    EXPECT_EQ(diarizer.numFramesProcessed(), static_cast<std::int64_t>(expected.size() / 4));
    EXPECT_GT(diarizer.state().spkcacheLength, 0);
}

} // namespace
} // namespace norvox
