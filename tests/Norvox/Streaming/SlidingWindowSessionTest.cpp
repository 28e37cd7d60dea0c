/*
 * Tests a SlidingWindowAsrSession as the keeper of one loaded model set and of streams and engines
 * stored by audio source. A fake hub serves the model files, so the first stream creation goes
 * through download, load and start. The tests follow the life of an entry from creation and reuse
 * to removal and cleanup, with log lines as evidence for steps that no return value shows.
 */
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Streaming/SlidingWindowAsrSession.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/EouFakes.hpp"
#include "tests/support/TdtFakes.hpp"

#include <thread>

namespace norvox {
namespace {

// The hub serves a fake v3 bundle; sessions fetch it into the default cache of the temporary HOME.
class SlidingWindowSessionTest : public hubtest::HubTest {
protected:
    // The session member is constructed before SetUp() runs, so the registry address is in place
    // before the first load but not before construction.
    void SetUp() override {
        testsupport::tdt::writeTdtBundle(repo.path(), testsupport::tdt::specFor(AsrModelVersion::v3));
        hub = std::make_unique<testsupport::FakeHub>();
        hub->addRepository(remotePath(Repo::parakeetV3), repo.path());
        setEnvironment("REGISTRY_URL", hub->baseUrl());
    }
    // Counts real loads by their log line; a call that finds the models present logs another
    // message and leaves the count alone.
    std::size_t loads() const { return log.messagesContaining("Loading ASR models for session...").size(); }

    SlidingWindowAsrSession session;
};

TEST_F(SlidingWindowSessionTest, SourcesShareOneModelLoad) {
    EXPECT_TRUE(log.contains("Created new SlidingWindowAsrSession"));
    const auto microphone = session.createStream(AudioSource::microphone, {});
    const auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
    EXPECT_NE(microphone, system);
    EXPECT_EQ(loads(), 1u);
    EXPECT_TRUE(log.contains("ASR models loaded successfully"));
    EXPECT_EQ(microphone->source(), AudioSource::microphone);
    EXPECT_EQ(system->source(), AudioSource::system);
    EXPECT_EQ(session.activeStreams().size(), 2u);
    // createStream() has already loaded the models, so an explicit load does nothing.
    session.loadModels();
    EXPECT_TRUE(log.contains("Models already loaded, skipping initialization"));

    // The same source gives the same stream, whatever the configuration.
    EXPECT_EQ(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::custom(4, 0.5)), microphone);
    EXPECT_TRUE(log.contains("Stream already exists for source: microphone. Returning existing stream."));

    // Removing forgets the stream without stopping it.
    session.removeStream(AudioSource::system);
    EXPECT_TRUE(log.contains("Removed stream for source: system"));
    EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
    EXPECT_FALSE(log.contains("SlidingWindowAsrManager cancelled"));
    // The removed stream still finishes normally through the pointer held here; its text is empty
    // because it received no audio.
    EXPECT_EQ(system->finish(), "");
}

TEST_F(SlidingWindowSessionTest, AnEngineFetchesTheModelsItself) {
    const auto engine = SlidingWindowAsrManager::create();
    std::vector<double> fractions;
    // With no bundle given, the engine downloads one into the default v3 cache directory and
    // reports progress on the way.
    engine->loadModels(std::nullopt,
                       [&](const DownloadProgress& progress) { fractions.push_back(progress.fractionCompleted()); });
    EXPECT_TRUE(log.contains("Loading ASR models..."));
    EXPECT_TRUE(log.contains("SlidingWindowAsrManager loaded successfully"));
    EXPECT_TRUE(AsrModels::modelsExist(AsrModels::defaultCacheDirectory(AsrModelVersion::v3)));
    EXPECT_FALSE(fractions.empty());
    EXPECT_NO_THROW(engine->startStreaming(AudioSource::microphone));
}

TEST_F(SlidingWindowSessionTest, AnOversizedWindowLeavesNoStream) {
    try {
        session.createStream(AudioSource::system, SlidingWindowAsrConfig::custom(12, 0.85));
        FAIL();
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
    }
    // The models load before the window size is refused, so the count is 1 although the creation
    // failed. A stream registered in spite of that would be handed out by the next createStream()
    // for this source.
    EXPECT_EQ(loads(), 1u);
    EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
}

TEST_F(SlidingWindowSessionTest, OverlappingCreationsBuildOneStream) {
    // Both threads ask for the same source at once. A lookup followed by an unguarded insert could
    // load the models twice or build two streams, which the pointer comparison and the two log
    // counts would reveal.
    SlidingWindowAsrSession::Stream first, second;
    std::thread a([&] { first = session.createStream(AudioSource::microphone, {}); });
    std::thread b([&] { second = session.createStream(AudioSource::microphone, {}); });
    a.join();
    b.join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(loads(), 1u);
    EXPECT_EQ(log.messagesContaining("Creating new stream for source: microphone").size(), 1u);
}

TEST_F(SlidingWindowSessionTest, CleanupCancelsStreamsAndDropsTheModels) {
    const auto stream = session.createStream(AudioSource::microphone, {});
    const auto updates = stream->transcriptionUpdates();
    session.cleanup();
    EXPECT_TRUE(log.contains("Cleaning up SlidingWindowAsrSession..."));
    EXPECT_TRUE(log.contains("Cancelled stream for source: microphone"));
    EXPECT_TRUE(log.contains("SlidingWindowAsrSession cleanup complete"));
    // Holding the stream does not keep it running: cleanup ends its update channel, so receive()
    // returns nothing instead of blocking.
    EXPECT_EQ(updates->receive(), std::nullopt);
    EXPECT_TRUE(session.activeStreams().empty());
    // The session stays usable, but with the models dropped the next stream has to load them
    // again, which raises the count from 1 to 2.
    session.createStream(AudioSource::microphone, {});
    EXPECT_EQ(loads(), 2u);
}

TEST_F(SlidingWindowSessionTest, CatalogEnginesAreKeptPerSource) {
    // An engine whose models the hub does not have is not kept, of either family.
    EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone));
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
    EXPECT_TRUE(log.contains("Creating Nemotron 0.6B (560ms) engine for source: microphone"));
    EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::parakeetEou320ms, AudioSource::microphone));
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);

    // Adding the EOU repository now lets the next creation succeed where the earlier ones failed.
    testsupport::TempDir eouRepo;
    testsupport::eou::writeEouBundle(eouRepo / "160ms");
    hub->addRepository(remotePath(Repo::parakeetEou160), eouRepo.path());
    const auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
    EXPECT_EQ(engine->displayName(), "Parakeet EOU 120M (160ms)");
    // The source alone decides: a request for the 1280 ms variant returns the 160 ms engine
    // already there.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::parakeetEou1280ms, AudioSource::system), engine);
    EXPECT_TRUE(log.contains("Engine already exists for source: system. Returning existing engine."));
    // A stream and an engine of one source live side by side.
    session.createStream(AudioSource::system, {});
    EXPECT_NE(session.getStream(AudioSource::system), nullptr);

    session.cleanup();
    EXPECT_TRUE(log.contains("Reset engine for source: system"));
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
    // cleanup() has already dropped the engine, so this removal finds nothing and logs nothing.
    session.removeEngine(AudioSource::system);
    EXPECT_FALSE(log.contains("Removed engine for source: system"));
}

} // namespace
} // namespace norvox
