/*
 * Drives the speech engines through the common interface that makeTtsEngine returns. An engine
 * gets its folder and download settings as options, loads its models in initialize() or on the
 * first synthesize(), reports them through isAvailable(), and gives them up in cleanup(). The
 * tests cover a load that fails, requests refused before loading, and a full cycle of speaking,
 * cleaning up and loading again. The hub fixture records requests, which lets the tests prove that
 * nothing was fetched.
 */
#include "Norvox/TTS/Engines/TtsEngineFactory.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/ChatterboxFakes.hpp"
#include "tests/support/ChatterboxFixtures.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using norvox::SynthesisRequest;
using norvox::TtsBackend;
using platform::files::FaultInjectingFileSystem;

namespace {

class TtsEngineTest : public hubtest::HubTest {
protected:
    // The hub has to be running before a test body starts, since the bodies read its request list.
    void SetUp() override { startHub(); }
};

norvox::TtsEngineOptions inFolder(const fs::path& directory) {
    norvox::TtsEngineOptions options;
    options.directory = directory;
    return options;
}

// Either part may be left empty, so a case can omit exactly one of them and see which one the
// engine asks for.
SynthesisRequest withReference(std::optional<fs::path> audio, std::optional<std::string> text) {
    SynthesisRequest request;
    request.referenceAudio = std::move(audio);
    request.referenceText = std::move(text);
    return request;
}

} // namespace

// Every backend is reached through the one interface: made for its backend, unavailable until
// its models load, and an initialisation that cannot load them fails and leaves it unavailable.
TEST_F(TtsEngineTest, EveryBackendIsMadeAndStaysUnavailableWithoutItsModels) {
    for (const auto backend : norvox::allTtsBackends) {
        SCOPED_TRACE(static_cast<int>(backend));
        // The engine's options point to this hub, so both objects are declared before the engine
        // and outlive it.
        FaultInjectingFileSystem files;
        const norvox::ModelHub faulty(files);
        const platform::CancellationToken token;
        // The token is cancelled before the engine receives it, so a download that heeds it cannot
        // supply the models.
        token.cancel();
        // A fresh, empty folder for each backend keeps one backend from finding files that belong
        // to another.
        const auto root = local.path() / std::to_string(static_cast<int>(backend));
        fs::create_directories(root);
        const auto engine =
            norvox::makeTtsEngine(backend, {.directory = root,
                                            .computeUnits = platform::coreml::MLComputeUnits::cpuOnly,
                                            .download = {.progressHandler = {}, .cancellation = token, .hub = &faulty},
                                            .wordModel = nullptr});
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->backend(), backend);
        EXPECT_FALSE(engine->isAvailable());
        // The exception type is left open, as the backends need not fail alike.
        EXPECT_ANY_THROW(engine->initialize());
        EXPECT_FALSE(engine->isAvailable());
        // Cleaning up after a failed initialisation must be harmless, because callers may do it
        // without knowing how far loading came.
        EXPECT_NO_THROW(engine->cleanup());
        EXPECT_FALSE(engine->isAvailable());
    }
}

TEST_F(TtsEngineTest, ARequestWithoutWhatTheEngineNeedsIsRefusedBeforeAnyLoad) {
    struct Case {
        TtsBackend backend;
        SynthesisRequest request;
        std::string message;
    };
    SynthesisRequest unknownVoice;
    unknownVoice.voice = "X9";
    // The two luxtts rows separate its checks: text without audio asks for the prompt, audio
    // without text asks for the text. The last row does name a voice, but one the engine does not
    // know.
    const std::vector<Case> cases{
        {TtsBackend::styletts2, {}, "The speech-synthesis request needs a reference recording"},
        {TtsBackend::luxtts, withReference(std::nullopt, "hello"), "The speech-synthesis request needs a voice prompt"},
        {TtsBackend::luxtts, withReference("prompt.wav", std::nullopt),
         "The speech-synthesis request needs the voice prompt's text"},
        {TtsBackend::supertonic3, unknownVoice, "No Supertonic-3 voice X9"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.message);
        const auto engine = norvox::makeTtsEngine(row.backend, inFolder(local.path()));
        try {
            engine->synthesize("hello", row.request);
            ADD_FAILURE() << "no refusal";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), row.message);
        }
        // An empty request list shows that the refusal came before any download was tried.
        EXPECT_TRUE(hub->requests().empty());
    }
}

TEST_F(TtsEngineTest, AnEngineSpeaksThroughTheInterfaceAndLoadsAgainAfterCleanup) {
    const auto repoDir = local.path() / "chatterbox-multilingual";
    // The files must lie in this subfolder of the engine's directory before synthesize() runs, or
    // the engine would have to turn to the hub.
    testsupport::chatterbox::writeRepository(repoDir);
    testsupport::chatterbox::writeModels(repoDir, {.tokens = {5, 6562}, .prefillLength = 41, .textLength = 5});
    const testsupport::chatterbox::ChatterboxKinds kinds;
    const auto engine = norvox::makeTtsEngine(TtsBackend::chatterbox, inFolder(local.path()));

    EXPECT_FALSE(engine->isAvailable());
    SynthesisRequest german;
    german.language = "de";
    // No initialize() comes first: synthesize() loads the models itself, which is why the engine
    // is available afterwards.
    const auto audio = engine->synthesize("hi", german);
    EXPECT_EQ(audio.sampleRate, 24000);
    // 960 samples at 24000 per second are 40 ms of audio.
    EXPECT_EQ(audio.samples.size(), 960u);
    EXPECT_TRUE(engine->isAvailable());
    engine->cleanup();
    EXPECT_FALSE(engine->isAvailable());
    engine->initialize();
    EXPECT_TRUE(engine->isAvailable());
    // One message comes from the load inside synthesize() and one from initialize(). A single
    // message would mean that cleanup() had kept the assets.
    EXPECT_EQ(log.messagesContaining("Chatterbox assets found in cache at " + repoDir.string()).size(), 2u);
    EXPECT_TRUE(hub->requests().empty());
}
