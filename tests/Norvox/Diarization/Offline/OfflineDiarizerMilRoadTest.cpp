#include "Norvox/Diarization/Offline/OfflineDiarizerManager.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/OfflineDiarizerMilFixtures.hpp"
#include "tests/support/SpeakerTones.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

class OfflineDiarizerMilRoad : public hubtest::HubTest {};

// The model set downloaded from the hub as ML Programs of the real contracts: every embedding
// the preparation hands to clustering, with its window, slot, frames and PLDA features, is the
// networks' own, and clustering turns them into speaker turns.
TEST_F(OfflineDiarizerMilRoad, DiarizesThroughCompiledBundles) {
    testsupport::mil::registerMLProgramFormat();
    const testsupport::offlinediarization::OfflineDiarizerMilNetworks networks;
    networks.write(repo.path());
    serveRepository(Repo::diarizer, repo.path());
    auto audio = testsupport::diarization::speakerTones({{0, 0.5, 3.5}, {1, 4.0, 6.5}, {2, 7.0, 9.5}}, 10.0).samples;
    const auto floor = testsupport::mil::noise(audio.size(), 1e-4, 17); // a recording's noise floor
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] += static_cast<float>(floor[i]);

    const auto expected = networks.prepare(audio);
    ASSERT_GE(expected.embeddings.size(), 3u);
    // No frame within reach of rounding: the log probabilities differ from the network's by
    // about 3e-6 at most.
    ASSERT_GT(expected.smallestMargin, 1e-4);

    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultValue());
    const auto prepared = manager.prepare(audio);
    ASSERT_EQ(prepared.segmentation.numChunks, 5); // windows every 2 s, the last four padded
    for (std::size_t w = 0; w < 5; ++w) {
        const auto window = prepared.segmentation.logProbsOf(static_cast<std::int64_t>(w));
        const std::vector<double> logProbabilities(window.begin(), window.end());
        testsupport::mil::expectClose(logProbabilities, expected.logProbabilities[w], 1e-5);
    }
    ASSERT_EQ(prepared.timedEmbeddings.size(), expected.embeddings.size());
    for (std::size_t i = 0; i < expected.embeddings.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& embedded = prepared.timedEmbeddings[i];
        const auto& reference = expected.embeddings[i];
        EXPECT_EQ(embedded.chunkIndex, reference.chunkIndex);
        EXPECT_EQ(embedded.speakerIndex, reference.speakerIndex);
        EXPECT_EQ(embedded.startFrame, reference.startFrame);
        EXPECT_EQ(embedded.endFrame, reference.endFrame);
        testsupport::mil::expectClose(widened(embedded.embedding256), reference.embedding, 1e-4);
        testsupport::mil::expectClose(embedded.rho128, reference.rho, 1e-4);
    }
    const auto result = manager.cluster(prepared);
    ASSERT_FALSE(result.segments.empty());
    for (const auto& segment : result.segments) {
        EXPECT_LT(segment.startTimeSeconds, segment.endTimeSeconds);
        EXPECT_LE(segment.endTimeSeconds, 10.0f);
    }
}

} // namespace
} // namespace norvox
