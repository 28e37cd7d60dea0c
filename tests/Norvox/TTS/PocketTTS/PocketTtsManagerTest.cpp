// The manager over a served pack of fake models: its initialisation gate, voices, noise,
// files and concurrent syntheses.
#include "Norvox/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Norvox/Foundation/Audio/AudioPostProcessor.hpp"
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/TTS/PocketTTS/PocketTtsPackFixture.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

namespace fakes = testsupport::pocket;
namespace synth = norvox::PocketTtsSynthesizer;
using norvox::PocketTTSError;
using norvox::PocketTtsManager;
using pockettest::PocketTtsPackTest;
using testsupport::failureOf;

// The error puts its detail between "Model" and "not found", hence the doubled wording.
const std::string notInitialized = "Model PocketTTS model not initialized not found";
const std::string text = "aa bb cc dd ee ff.";

// Pulls frames until next() returns an empty result, so the stream is used up afterwards; an error
// thrown by next() reaches the test.
std::vector<float> joined(synth::FrameStream& stream) {
    std::vector<float> samples;
    while (auto frame = stream.next())
        samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
    return samples;
}

class PocketTtsManagerTest : public PocketTtsPackTest {
protected:
    void SetUp() override { serve(); }
    // The manager is returned uninitialized, so that each test decides when its gate opens.
    std::unique_ptr<PocketTtsManager> manager() {
        return std::make_unique<PocketTtsManager>("alba", norvox::PocketTtsLanguage::english, newCache());
    }
};

TEST_F(PocketTtsManagerTest, EverySynthesisWaitsForInitializeAndCleanupEndsService) {
    auto pocket = manager();
    const auto voice = fakes::snapshotVoice(4);
    // One list of calls, each capturing the manager by reference, is run before initialize, after
    // it and after cleanup, so every entry point faces the same three states.
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"synthesize", [&] { pocket->synthesize(text); }},
        {"synthesize with voice data", [&] { pocket->synthesize(text, voice); }},
        {"synthesizeDetailed", [&] { pocket->synthesizeDetailed(text, "alba"); }},
        {"synthesizeStreaming", [&] { pocket->synthesizeStreaming(text); }},
        {"synthesizeStreaming with voice data", [&] { pocket->synthesizeStreaming(text, voice); }},
        {"synthesizeToFile", [&] { pocket->synthesizeToFile(text, home.path() / "out.wav"); }},
    };
    const auto expectRefused = [&] {
        for (const auto& [name, call] : calls)
            EXPECT_EQ(failureOf<PocketTTSError>(call), notInitialized) << name;
        EXPECT_FALSE(pocket->isAvailable());
    };
    expectRefused();
    // This has to be checked before initialize, because the accepted synthesizeToFile call below
    // writes that very file.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "out.wav"));

    pocket->initialize();
    EXPECT_TRUE(pocket->isAvailable());
    EXPECT_TRUE(log.contains("PocketTtsManager initialized"));
    for (const auto& [name, call] : calls)
        EXPECT_NO_THROW(call()) << name;

    pocket->cleanup();
    expectRefused();
    // Cleanup is not final: the same manager object can be initialized again and then serves as
    // before.
    pocket->initialize();
    EXPECT_NO_THROW(pocket->synthesize(text));
}

TEST_F(PocketTtsManagerTest, ACallWithoutAVoiceUsesTheCurrentDefault) {
    auto pocket = manager();
    pocket->initialize();
    EXPECT_GT(pocket->synthesizeDetailed(text).frameCount, 0);
    // Setting an unknown name does not fail by itself; the error comes with the next call that
    // needs the default voice.
    pocket->setDefaultVoice("nobody");
    // The store cannot find "nobody"; a named voice is unaffected.
    EXPECT_ANY_THROW(pocket->synthesizeDetailed(text));
    // The streaming call itself throws, before any frame is asked for.
    EXPECT_ANY_THROW(pocket->synthesizeStreaming(text));
    EXPECT_GT(pocket->synthesizeDetailed(text, "alba").frameCount, 0);
}

TEST_F(PocketTtsManagerTest, EveryCallDrawsFreshNoiseAndOnlyWholeTextIsDeEssed) {
    auto pocket = manager();
    pocket->initialize();
    // Same text, voice and options, so only the noise can make the samples differ.
    EXPECT_NE(pocket->synthesizeDetailed(text).samples, pocket->synthesizeDetailed(text).samples);

    // Temperature 0 scales the noise away, so the outputs can be compared.
    const norvox::PocketTtsRequestOptions quiet{.temperature = 0};
    auto stream = pocket->synthesizeStreaming(text, std::nullopt, quiet);
    const auto streamed = joined(stream);
    // The last argument turns de-essing off; the match with the joined stream shows that streamed
    // frames are not de-essed either.
    const auto plain = pocket->synthesizeDetailed(text, std::nullopt, quiet, false);
    EXPECT_EQ(streamed, plain.samples);
    auto deEssed = plain.samples;
    // Works in place on a copy of the plain samples. Equality with the next result shows that
    // de-essing is the only thing the flag changes.
    norvox::AudioPostProcessor::applyTtsPostProcessing(deEssed, 24000, -3, false);
    EXPECT_EQ(pocket->synthesizeDetailed(text, std::nullopt, quiet, true).samples, deEssed);
    EXPECT_EQ(pocket->synthesize(text, std::nullopt, quiet, true),
              pocket->synthesizeDetailed(text, std::nullopt, quiet, true).audio);
}

TEST_F(PocketTtsManagerTest, AFileIsReplacedOnlyOnceItsAudioExists) {
    auto pocket = manager();
    pocket->initialize();
    const auto out = home.path() / "out.wav";
    // The old content makes a premature write visible: had the file been opened before the voice
    // was found, "old" would be gone.
    platform::files::writeAtomically(out, "old");
    EXPECT_ANY_THROW(pocket->synthesizeToFile(text, out, "nobody"));
    EXPECT_EQ(platform::files::readText(out), "old");

    const norvox::PocketTtsRequestOptions quiet{.temperature = 0};
    pocket->synthesizeToFile(text, out, std::nullopt, quiet);
    const auto written = platform::files::readAll(out);
    // The file holds exactly the bytes that synthesize returns. The comparison needs temperature
    // 0, since this is a second synthesis with new noise.
    EXPECT_EQ(written, pocket->synthesize(text, std::nullopt, quiet));
    EXPECT_TRUE(log.contains("Saved synthesized audio to: out.wav"));
}

TEST_F(PocketTtsManagerTest, TwoSynthesesRunAtOnceEachWithItsOwnFrames) {
    auto pocket = manager();
    pocket->initialize();
    // The first stream waits inside its first Mimi decoding while the second one runs.
    kinds.pauseAt("mimi", 0);
    auto first = pocket->synthesizeStreaming("aa bb.");
    // No frame has been pulled yet, so reaching the pause shows that a stream starts working
    // without next() being called.
    kinds.waitUntilPaused();
    std::vector<float> second;
    std::thread other([&] { second = pocket->synthesizeDetailed(text).samples; });
    // Joining before resume is the point of the test: if the second synthesis had to wait for the
    // first, this would never return.
    other.join();
    kinds.resume();
    std::int64_t firstFrames = 0;
    while (auto frame = first.next())
        ++firstFrames;
    // Each synthesis is held to the frame estimate of its own text, so frames that ended up in the
    // wrong one would break a count.
    EXPECT_EQ(firstFrames, synth::estimateMaxFrames(synth::normalizeText("aa bb.", false, {}).text));
    // Samples are counted here rather than frames, at 1920 to a frame.
    EXPECT_EQ(static_cast<std::int64_t>(second.size()),
              synth::estimateMaxFrames(synth::normalizeText(text, false, {}).text) * 1920);
}

} // namespace
