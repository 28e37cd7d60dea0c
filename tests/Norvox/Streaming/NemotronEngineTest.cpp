/*
 * Covers the engine around its decoding: which geometry and configuration it takes, which folders
 * it refuses, when audio is flushed or forgotten, and how it behaves under several threads. The
 * first group loads folders written straight to disk and reads state back through the engine's
 * getters and the captured log. The second group puts the same kind of folder behind a fake hub
 * and lets the engine download it, counting the requests. A load comes before any decoding, and a
 * failed load leaves the built-in geometry in force. `errorText` turns a thrown error into text,
 * so that messages can be compared as plain strings.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Streaming/StreamingModelVariant.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/Norvox/Streaming/NemotronEngineFixture.hpp"

#include <atomic>
#include <thread>

namespace nemotrontest {
namespace {

using norvox::ASRError;
using norvox::NemotronChunkSize;
using platform::coreml::MLComputeUnits;

// Returns the message of whatever `std::exception` the operation throws. An operation that returns
// normally gives "(no error)", which matches none of the expected messages, so a missing throw
// shows up as a failed comparison.
std::string errorText(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

TEST_F(NemotronEngineTest, NamesItselfByTheGeometryInForce) {
    // The requested 560 ms does not change the reported geometry. Until a folder's metadata.json
    // says otherwise, the engine reports 2240 ms, or 224 mel frames of 160 samples = 35840.
    StreamingNemotronAsrManager engine(nullptr, NemotronChunkSize::ms560);
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(engine.config().chunkSamples(), 35840);
    // Without metadata.json the built-in geometry stays, whatever was requested.
    engine.loadModelsFrom(bundle(builtIn()));
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(engine.config().chunkSamples(), 35840);

    // The three fields must agree with each other: 56 new mel frames stand for 560 ms, and with
    // the 9 cached ones they make 65. The chunk is then 56 × 160 = 8960 samples. The same engine
    // is loaded a second time, so the new folder's geometry has to replace the old one.
    nemotron::NemotronBundleSpec spec;
    spec.geometry.chunkMs = 560;
    spec.geometry.chunkMelFrames = 56;
    spec.geometry.totalMelFrames = 65;
    engine.loadModelsFrom(bundle(spec));
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (560ms)");
    EXPECT_EQ(engine.config().chunkSamples(), 8960);
    EXPECT_TRUE(log.contains("Loaded config: 560ms chunks, 56 mel frames"));
    EXPECT_TRUE(log.contains("Nemotron models loaded successfully (560ms chunks)."));
}

TEST_F(NemotronEngineTest, RefusesMetadataItCannotRun) {
    struct Case {
        const char* metadata;
        std::string message;
    };
    // Each text is valid JSON with one thing wrong, and the second member is what the error must
    // mention. A total of 8 frames cannot hold a cache of 9. The blank index is 2^32, which would
    // turn into 0, an ordinary token id, if it were cut to 32 bits before being checked.
    for (const auto& [metadata, message] : {
             Case{"[1, 2]", "Invalid metadata.json format"},
             Case{R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
             Case{R"({"pre_encode_cache": 9, "total_mel_frames": 8})", "total_mel_frames"},
             Case{R"({"encoder_dim": 0})", "encoder_dim"},
             Case{R"({"decoder_hidden": -4})", "decoder_hidden"},
             Case{R"({"cache_time_shape": [1, 0, 4]})", "cache_time_shape"},
             Case{R"({"cache_channel_shape": []})", "cache_channel_shape"},
             Case{R"({"blank_idx": 4294967296})", "blank_idx"},
         }) {
        SCOPED_TRACE(metadata);
        // The built-in spec writes no metadata.json, so the one written next is the only one in
        // the folder.
        const auto folder = bundle(builtIn());
        platform::files::writeAtomically(folder / "metadata.json", std::string_view(metadata));
        StreamingNemotronAsrManager engine;
        try {
            engine.loadModelsFrom(folder);
            ADD_FAILURE();
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            // Most cases give only the name of the offending key, so the message is searched for
            // it and not compared as a whole.
            EXPECT_NE(error.message().find(message), std::string::npos) << error.message();
        }
        EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (2240ms)"); // the refused geometry is not taken
    }
    // Checks the complete text once, including the prefix that the error case adds. An empty array
    // is refused just like a filled one, because the top level has to be an object.
    EXPECT_EQ(errorText([&] {
                  const auto folder = bundle(builtIn());
                  platform::files::writeAtomically(folder / "metadata.json", std::string_view("[]"));
                  StreamingNemotronAsrManager(nullptr).loadModelsFrom(folder);
              }),
              "ASR processing failed: Invalid metadata.json format");
}

TEST_F(NemotronEngineTest, AnEncoderOfZerosFailsTheLoad) {
    nemotron::NemotronBundleSpec spec;
    spec.zeroEncoder = true;
    StreamingNemotronAsrManager engine;
    // The rest of the folder is in order, so it is the encoder's all-zero output that has to stop
    // the load.
    EXPECT_EQ(errorText([&] { engine.loadModelsFrom(bundle(spec)); }),
              std::string("Encoder ANE program failed to instantiate: ") +
                  StreamingNemotronAsrManager::zeroEncoderText);
    EXPECT_FALSE(log.contains("Nemotron models loaded successfully"));
}

TEST_F(NemotronEngineTest, BuildsItsOwnConfigurationOrTakesTheGivenOne) {
    const StreamingNemotronAsrManager own;
    // An engine that makes its own configuration chooses CPU and Neural Engine. One built through
    // the catalog below ends up with `all`, the value of a newly made configuration.
    EXPECT_EQ(own.mlConfiguration()->computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(own.mlConfiguration()->allowLowPrecisionAccumulationOnGPU());
    EXPECT_EQ(own.requestedChunkSize(), std::nullopt);

    // The catalog passes its configuration, or a new one with the platform's defaults.
    for (const auto& [variant, size] :
         {std::pair{norvox::StreamingModelVariant::nemotron2240ms, NemotronChunkSize::ms2240},
          std::pair{norvox::StreamingModelVariant::nemotron1120ms, NemotronChunkSize::ms1120},
          std::pair{norvox::StreamingModelVariant::nemotron560ms, NemotronChunkSize::ms560}}) {
        SCOPED_TRACE(norvox::rawValue(variant));
        const auto given = std::make_shared<platform::coreml::MLModelConfiguration>();
        const auto built = norvox::createManager(variant, given);
        const auto* engine = dynamic_cast<const StreamingNemotronAsrManager*>(built.get());
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->requestedChunkSize(), size);
        // Compares pointers: the engine must hold the very object it was given, not an equal copy.
        EXPECT_EQ(engine->mlConfiguration(), given);
        EXPECT_EQ(engine->mlConfiguration()->computeUnits(), MLComputeUnits::all);
        const auto defaulted = norvox::createManager(variant);
        EXPECT_EQ(dynamic_cast<const StreamingNemotronAsrManager&>(*defaulted).mlConfiguration()->computeUnits(),
                  MLComputeUnits::all);
    }
}

TEST_F(NemotronEngineTest, ProcessReturnsNothingWhileTheTranscriptGrows) {
    auto engine = loaded();
    std::vector<std::string> seen;
    // The callback may read the transcript: it runs without the transcript's lock.
    engine->setPartialCallback(
        [&](const std::string& text) { seen.push_back(text + "|" + engine->getPartialTranscript()); });
    const auto samples = nemotron::scriptedAudio().token(2).silence(1).token(3).silence(1).samples();
    // The chunk is decoded during this call, yet the return value is empty. New text is delivered
    // through the callback and `getPartialTranscript()`.
    EXPECT_EQ(engine->process(*testsupport::audio::monoBuffer(samples)), "");
    EXPECT_EQ(engine->getPartialTranscript(), "w2 w3");
    // Two tokens in one chunk give one callback, not one per token. Both halves of the string are
    // equal because the transcript is updated before the callback runs.
    EXPECT_EQ(seen, std::vector<std::string>{"w2 w3|w2 w3"});
}

TEST_F(NemotronEngineTest, NeedsItsModelsToDecode) {
    StreamingNemotronAsrManager engine;
    append(engine, std::vector<float>(smallChunk)); // buffering needs no models
    const std::string notInitialized = "AsrManager not initialized. Call initialize() first.";
    EXPECT_EQ(errorText([&] { engine.processBufferedAudio(); }), notInitialized);
    EXPECT_EQ(errorText([&] { engine.finish(); }), notInitialized);
    // Ten samples are far less than a chunk, so there would be nothing to decode. The missing
    // models are still reported, which means that check does not wait for a full chunk.
    EXPECT_EQ(errorText([&] { engine.process(*testsupport::audio::monoBuffer(std::vector<float>(10))); }),
              notInitialized);
    EXPECT_EQ(engine.getPartialTranscript(), "");

    engine.loadModelsFrom(bundle());
    stream(engine, nemotron::scriptedAudio().token(4).silence(3).samples());
    EXPECT_EQ(engine.getPartialTranscript(), "w4");
    // Cleaning up drops the models as well as the transcript, so decoding fails again with the
    // same message as before the load.
    engine.cleanup();
    EXPECT_EQ(engine.getPartialTranscript(), "");
    EXPECT_TRUE(log.contains("StreamingNemotronAsrManager resources cleaned up"));
    EXPECT_EQ(errorText([&] { engine.processBufferedAudio(); }), notInitialized);
    engine.reset(); // never throws, loaded or not
}

TEST_F(NemotronEngineTest, FinishDecodesEverythingBuffered) {
    struct Case {
        std::size_t samples;
        int chunks;
    };
    // The number of chunks is the sample count divided by 35840, rounded up. One sample is padded
    // to a whole chunk, exactly 35840 adds no empty second chunk, and two and a half chunks need
    // three runs. With no samples the encoder does not run at all.
    for (const auto& [samples, chunks] :
         {Case{0, 0}, Case{1, 1}, Case{35839, 1}, Case{35840, 1}, Case{35840 * 2 + 17920, 3}}) {
        SCOPED_TRACE(samples);
        auto engine = loaded(builtIn());
        append(*engine, std::vector<float>(samples));
        EXPECT_EQ(engine->finish(), "");
        EXPECT_EQ(kinds.log().encoderRuns(), chunks);
    }
    // Text appended without processBufferedAudio() reaches the transcript, to the last chunk.
    auto engine = loaded();
    auto clip = nemotron::scriptedAudio();
    // The tokens fall on frames 0, 5 and 10 of an 11-frame clip. Two whole chunks cover frames 0
    // to 7, and the last three frames are decoded only because `finishWithTokenTimings()` pads
    // them to a third chunk.
    clip.token(1).silence(4).token(2).silence(4).token(3);
    append(*engine, clip.samples());
    const auto [text, timings] = engine->finishWithTokenTimings();
    EXPECT_EQ(text, "w1 w2 w3");
    EXPECT_EQ(startFrames(timings), (std::vector<long>{0, 5, 10}));
    // The timings are handed over with the text, so the engine keeps none of them.
    EXPECT_TRUE(engine->getTokenTimings().empty());
    // A second finish has nothing to hand over.
    const auto [again, none] = engine->finishWithTokenTimings();
    EXPECT_EQ(again, "");
    EXPECT_TRUE(none.empty());
}

TEST_F(NemotronEngineTest, TimesContinueAfterFinishAndRestartAfterReset) {
    auto engine = loaded();
    // Two frames each, padded to a chunk of four.
    const auto utterance = nemotron::scriptedAudio().silence(1).token(5).samples();
    append(*engine, utterance);
    EXPECT_EQ(engine->finish(), "w5");
    append(*engine, nemotron::scriptedAudio().silence(1).token(6).samples());
    // The first utterance used up a whole chunk of four frames although it held only two. The
    // second one's token therefore lies on 4 + 1 = 5, not on 2 + 1 = 3.
    EXPECT_EQ(startFrames(engine->finishWithTokenTimings().second), std::vector<long>{5});
    engine->reset();
    append(*engine, utterance);
    // After a reset the frame count begins at 0 again, and the same audio gives frame 1.
    EXPECT_EQ(startFrames(engine->finishWithTokenTimings().second), std::vector<long>{1});
}

TEST_F(NemotronEngineTest, OperationsFromSeveralThreadsRunOneAtATime) {
    auto engine = loaded();
    std::atomic<int> callbacks{0};
    engine->setPartialCallback([&](const std::string& text) {
        // The transcript is readable from inside the callback, and already holds the new text.
        EXPECT_EQ(engine->getPartialTranscript(), text);
        ++callbacks;
    });
    // Twenty chunks of one token each, fed a chunk at a time while another thread decodes and a
    // third reads.
    auto clip = nemotron::scriptedAudio();
    std::string expected;
    for (int chunk = 0; chunk < 20; ++chunk) {
        // One token and three silent frames fill exactly one chunk, so each chunk should cause one
        // callback, and the feeder can cut the clip into whole chunks without running past its
        // end.
        clip.token(1 + chunk).silence(3);
        expected += (chunk ? " w" : "w") + std::to_string(1 + chunk);
    }
    const auto samples = clip.samples();
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        for (std::size_t at = 0; at < samples.size(); at += smallChunk)
            append(*engine, std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                               samples.begin() + static_cast<std::ptrdiff_t>(at + smallChunk)));
        // Set only after the last append, so a thread that sees it true knows that all the audio
        // is in the engine.
        fed = true;
    });
    std::thread decoder([&] {
        while (!fed)
            engine->processBufferedAudio();
        // Audio may have been appended after the loop's last pass and before the flag was seen.
        // This final call picks it up.
        engine->processBufferedAudio();
    });
    std::thread reader([&] {
        while (!fed) {
            const auto text = engine->getPartialTranscript();
            // `rfind` with position 0 looks for a match at the very start only, so this tests for
            // a prefix without searching further. The empty text from before the first chunk
            // passes too.
            EXPECT_EQ(expected.rfind(text, 0), 0u) << text; // always a prefix of the whole
            (void)engine->getTokenTimings();
            (void)engine->displayName();
        }
    });
    // The threads use this function's locals by reference, so they must all end before the final
    // checks and before those locals go away.
    feeder.join();
    decoder.join();
    reader.join();
    EXPECT_EQ(engine->finish(), expected);
    // One callback for each of the twenty chunks: none was decoded twice, and `finish()` found
    // nothing left to add.
    EXPECT_EQ(callbacks, 20);
}

// The model hub serves the three chunk sizes; with no models root the engine fetches into the
// package's models folder.
class NemotronDownloadTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        hub = std::make_unique<testsupport::FakeHub>();
        // The hub is given only the folder's path here, while the folder is still without models.
        // A test must call `serve()` before it loads an engine.
        hub->addRepository(norvox::remotePath(norvox::Repo::nemotronStreaming2240), repo.path());
    }
    // A repository holds every file the hub's list names; the engine loads the fused model too.
    void serve(nemotron::NemotronBundleSpec spec = {}) {
        // Set on a copy of the caller's spec, so a test passes only what it wants to be different.
        spec.fused = true;
        spec.preprocessor = true;
        nemotron::writeNemotronBundle(repo.path() / *norvox::subPath(norvox::Repo::nemotronStreaming2240), spec);
        setEnvironment("REGISTRY_URL", hub->baseUrl());
    }

    nemotron::NemotronFakeKinds kinds;
};

TEST_F(NemotronDownloadTest, NoChunkSizeLoadsThe2240msFolder) {
    serve();
    StreamingNemotronAsrManager engine;
    std::vector<double> fractions;
    StreamingNemotronAsrManager::LoadOptions options;
    options.progressHandler = [&](const norvox::DownloadProgress& progress) {
        fractions.push_back(progress.fractionCompleted());
    };
    // No size was requested, so the 2240ms folder is chosen. The files in it describe the small
    // geometry, 5120 samples or 320 ms, and that is what the engine reports afterwards.
    engine.loadModels(options);
    const auto folder = home.dataHome() / "Norvox/Models/nemotron-streaming/2240ms";
    EXPECT_TRUE(log.contains("Loading Nemotron CoreML models from " + folder.string() + "..."));
    EXPECT_TRUE(platform::files::exists(platform::files::FileSystem::standard(), folder / "tokenizer.json"));
    EXPECT_FALSE(fractions.empty());
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (320ms)"); // the served metadata.json

    const auto requests = hub->requests().size();
    engine.loadModels(); // everything is cached
    // The count must not change at all, so a second load makes no request to the hub, not even for
    // a file list.
    EXPECT_EQ(hub->requests().size(), requests);
}

TEST_F(NemotronDownloadTest, AnEncoderOfZerosIsFetchedAgainOnce) {
    nemotron::NemotronBundleSpec spec;
    spec.zeroEncoder = true;
    serve(spec);
    StreamingNemotronAsrManager engine;
    StreamingNemotronAsrManager::LoadOptions options;
    // Downloads go below this test's own folder instead of the package's default models folder.
    options.modelsRoot = local.path();
    try {
        engine.loadModels(options);
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::encoderInstantiationFailed);
    }
    // One file's requests stand for the number of whole downloads. The second copy has the same
    // zero encoder, so the load must give up with the error after two fetches and not try a third
    // time.
    EXPECT_EQ(hub->requestsContaining("/resolve/main/nemotron_coreml_2240ms/tokenizer.json").size(), 2u);
}

} // namespace
} // namespace nemotrontest
