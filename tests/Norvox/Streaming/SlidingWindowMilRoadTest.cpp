#include "Norvox/Hub/Repo.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/Norvox/Streaming/SlidingWindowFixture.hpp"
#include "tests/support/TdtMilFixtures.hpp"

namespace slidingtest {
namespace {

class SlidingWindowMilRoad : public hubtest::HubTest {};

// The v3 recognizer downloaded from the hub as ML Programs of the real bundle contracts: thirteen
// seconds streamed in one-second buffers decode, over two overlapping windows, to every word the
// clip speaks, each once.
TEST_F(SlidingWindowMilRoad, TranscribesThroughCompiledBundles) {
    testsupport::tdt::writeTdtMlProgramBundle(repo.path(), tdt::specFor(norvox::AsrModelVersion::v3));
    serveRepository(norvox::Repo::parakeetV3, repo.path());

    const auto engine = SlidingWindowAsrManager::create();
    engine->loadModels(std::nullopt, {});
    engine->startStreaming(norvox::AudioSource::microphone);
    const auto updates = engine->transcriptionUpdates();
    stream(*engine, speech(13));
    const auto first = updates->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, wordsOfFrames(0, 162));
    EXPECT_EQ(engine->finish(), wordsOfFrames(0, 13 * 16000 / 1280));
}

} // namespace
} // namespace slidingtest
