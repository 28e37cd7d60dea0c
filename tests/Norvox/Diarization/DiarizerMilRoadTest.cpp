#include "Norvox/Diarization/DiarizerManager.hpp"
#include "Norvox/Diarization/DiarizerModels.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/DiarizerMilFixtures.hpp"
#include "tests/support/SpeakerTones.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

class DiarizerMilRoad : public hubtest::HubTest {};

// The pair downloaded from the hub as ML Programs of the real contracts: every turn of twenty
// seconds of tone speakers, its times and its slot's embedding, is the networks' own, and turns
// of one tone in the two chunks are one speaker.
TEST_F(DiarizerMilRoad, DiarizesThroughCompiledBundles) {
    testsupport::mil::registerMLProgramFormat();
    const testsupport::diarization::DiarizerMilNetworks networks;
    networks.write(repo.path());
    serveRepository(Repo::diarizer, repo.path());
    const auto audio = testsupport::diarization::speakerTones(
        {{0, 0.5, 3.5}, {1, 4.0, 7.0}, {2, 7.2, 9.5}, {0, 10.5, 13.0}, {1, 12.0, 15.5}, {3, 16.0, 19.5}}, 20.0);

    const auto expected = networks.diarize(audio.samples);
    ASSERT_EQ(expected.turns.size(), 4u);
    ASSERT_GT(expected.smallestMargin, 1e-3); // no frame within reach of rounding

    DiarizerManager manager;
    manager.initialize(DiarizerModels::download());
    const auto result = manager.performCompleteDiarization(audio.samples);
    ASSERT_EQ(result.segments.size(), expected.turns.size());
    for (std::size_t i = 0; i < expected.turns.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& segment = result.segments[i];
        EXPECT_FALSE(segment.speakerId.empty());
        EXPECT_NEAR(segment.startTimeSeconds, expected.turns[i].start, 1e-4);
        EXPECT_NEAR(segment.endTimeSeconds, expected.turns[i].end, 1e-4);
        testsupport::mil::expectClose(std::vector<double>(segment.embedding.begin(), segment.embedding.end()),
                                      expected.turns[i].embedding, 1e-4);
    }
    // The first tone opens both chunks in the first slot: one speaker of the database; the
    // third tone, in the second slot, another.
    EXPECT_EQ(result.segments[2].speakerId, result.segments[0].speakerId);
    EXPECT_NE(result.segments[1].speakerId, result.segments[0].speakerId);
}

} // namespace
} // namespace norvox
