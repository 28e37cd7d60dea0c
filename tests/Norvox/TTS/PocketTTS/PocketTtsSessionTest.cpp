// Incremental sessions over a loaded store of fake models: their set-up, the pieces and
// chunks they generate, cancellation and failures, and the manager's sessions and cloning.
#include "Norvox/TTS/PocketTTS/PocketTtsSession.hpp"

#include "Norvox/Foundation/Audio/AudioWAV.hpp"
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsManager.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/OperatingSystemVersion.hpp"
#include "tests/Norvox/TTS/PocketTTS/PocketTtsPackFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/PocketTtsStateFakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

namespace fakes = testsupport::pocket;
namespace synth = norvox::PocketTtsSynthesizer;
using norvox::PocketTTSError;
using norvox::PocketTtsSession;
using pockettest::exhaustion;
using pockettest::longText;
using pockettest::PocketTtsPackTest;
using pockettest::stateNeedsNewerSystem;
using testsupport::failureOf;

std::shared_ptr<PocketTtsSession> sessionOn(norvox::PocketTtsModelStore& store, const norvox::PocketTtsVoiceData& voice,
                                            std::optional<std::uint64_t> seed = 1) {
    return synth::withModelStore(store, [&](const synth::Context& context) {
        return synth::makeSession(context, voice, 0.7F, seed, norvox::PocketTtsLanguage::english);
    });
}

std::vector<float> samplesOf(const std::vector<synth::AudioFrame>& frames) {
    std::vector<float> samples;
    for (const auto& frame : frames)
        samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
    return samples;
}

class PocketTtsSessionTest : public PocketTtsPackTest {
protected:
    // Serves the pack with the stateful model added.
    void serveStatePack() {
        serve();
        fakes::writeStateModel(repo.path() / "v2.1/english");
    }

    // A store of the stateful placement: it loads the stateful model and the Mimi decoder only.
    std::unique_ptr<norvox::PocketTtsModelStore> loadedStateStore() {
        serveStatePack();
        auto store = unloadedStore(norvox::PocketTtsModelPlacement::aneState);
        store->loadIfNeeded();
        return store;
    }

    fakes::PocketTtsStateFakeKind stateKind;
};

// The frames of one utterance of `frames`.
std::vector<synth::AudioFrame> utterance(const std::vector<synth::AudioFrame>& frames, std::int64_t index) {
    std::vector<synth::AudioFrame> chosen;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(chosen),
                 [&](const synth::AudioFrame& frame) { return frame.utteranceIndex == index; });
    return chosen;
}

TEST_F(PocketTtsSessionTest, PiecesFollowOneAnotherAsUtterancesOfOneStream) {
    auto store = loadedStore();
    auto session = sessionOn(*store, fakes::snapshotVoice(4));
    // Pieces queued while the first chunk of the first piece is being generated wait for it.
    kinds.pauseAt("mimi", 0);
    session->enqueue("aa bb cc.");
    kinds.waitUntilPaused();
    // Blank pieces, of ASCII or other Unicode white space, are skipped without taking a number.
    for (const char* blank : {" \n  \n", "\u3000", "\u00A0\u00A0", "\u2028"})
        session->enqueue(blank);
    session->enqueue("dd ee. ff gg.");
    session->enqueue("\u3000hh.\u00A0");
    session->finish();
    kinds.resume();
    const auto frames = drain(session->frames());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().utteranceIndex, 0);
    EXPECT_EQ(frames.back().utteranceIndex, 2);
    for (std::size_t index = 1; index < frames.size(); ++index) {
        const auto& before = frames[index - 1];
        const auto& frame = frames[index];
        ASSERT_TRUE(frame.utteranceIndex);
        EXPECT_GE(*frame.utteranceIndex, *before.utteranceIndex); // never interleaved
        if (frame.utteranceIndex != before.utteranceIndex) {
            EXPECT_EQ(*frame.utteranceIndex, *before.utteranceIndex + 1);
            EXPECT_EQ(frame.chunkIndex, 0);
        }
        if (frame.utteranceIndex != before.utteranceIndex || frame.chunkIndex != before.chunkIndex) {
            EXPECT_EQ(frame.frameIndex, 0);
        } else {
            EXPECT_EQ(frame.frameIndex, before.frameIndex + 1);
        }
    }
    EXPECT_EQ(log.messagesContaining("Session enqueued '").size(), 3u); // nothing for the blank pieces
    EXPECT_TRUE(log.contains("Session enqueued 'dd ee. ff gg.', 1 chunk(s)"));
    EXPECT_TRUE(log.contains("Session enqueued 'hh.', 1 chunk(s)"));
    EXPECT_TRUE(log.contains("Session voice prefill at position 4"));
    session->enqueue("ii."); // after the end: no effect
    EXPECT_EQ(session->frames().next(), std::nullopt);
}

TEST_F(PocketTtsSessionTest, AChunkStopsAfterItsTailOrFailsWhenTheCacheRunsOut) {
    std::vector<float> script(10, -10);
    script.push_back(0);
    auto store = loadedStore({.eosScript = script});
    auto session = sessionOn(*store, fakes::snapshotVoice(4));
    session->enqueue(longText);
    session->finish();
    const auto frames = drain(session->frames());
    ASSERT_EQ(frames.size(), 13u); // end of speech at step 10, one frame after it and two more
    EXPECT_EQ(frames.back().frameIndex, 12);
    EXPECT_TRUE(log.contains("Session chunk 0 EOS at step 10"));

    // 500 voice positions leave a limit of 11 tokens; "aa" takes 10 and too few frames remain.
    auto full = sessionOn(*store, fakes::snapshotVoice(500));
    EXPECT_EQ(full->maxTokensPerChunk(), 11);
    full->enqueue("aa");
    full->enqueue("bb");
    std::vector<synth::AudioFrame> received;
    EXPECT_EQ(failureOf<PocketTTSError>([&] {
                  while (auto frame = full->frames().next())
                      received.push_back(std::move(*frame));
              }),
              exhaustion(510));
    EXPECT_EQ(received.size(), 2u);
    EXPECT_FALSE(log.contains("Session enqueued 'bb'")); // a failure ends the session
}

TEST_F(PocketTtsSessionTest, CancellingEndsTheFramesNormallyAndDropsWhatIsQueued) {
    auto store = loadedStore();
    auto session = sessionOn(*store, fakes::snapshotVoice(4));
    // While the second decoder call is under way, a piece is queued and the session cancelled:
    // the call's prediction then fails as cancelled.
    kinds.runAt("mimi", 1, [&] {
        session->enqueue("gg hh.");
        session->cancel();
    });
    session->enqueue(longText);
    std::vector<synth::AudioFrame> frames;
    EXPECT_NO_THROW(frames = drain(session->frames()));
    ASSERT_EQ(frames.size(), 1u); // the cancelled call's frame is dropped
    EXPECT_EQ(frames.front().utteranceIndex, 0);
    session->cancel(); // waits for the generation thread, which has ended
    session->enqueue("ii.");
    session->cancel(); // harmless again
    EXPECT_FALSE(log.contains("Session enqueued 'gg hh.'"));
    EXPECT_FALSE(log.contains("Session enqueued 'ii.'"));

    // A cancelled read stops the session without a call to cancel().
    auto read = sessionOn(*store, fakes::snapshotVoice(4));
    kinds.pauseAt("mimi", 1);
    read->enqueue(longText);
    const platform::CancellationToken reading;
    ASSERT_TRUE(read->frames().next(reading));
    kinds.waitUntilPaused();
    reading.cancel();
    EXPECT_EQ(read->frames().next(reading), std::nullopt);
    kinds.reset();
    kinds.resume();
    read->cancel();
    EXPECT_LE(stepCalls(), 1u); // at most the step in flight
}

TEST_F(PocketTtsSessionTest, OneSeedGivesOneNoiseSequenceThatRunsOnAcrossPieces) {
    auto store = loadedStore();
    const auto piecesOf = [&](std::optional<std::uint64_t> seed) {
        auto session = sessionOn(*store, fakes::snapshotVoice(4), seed);
        session->enqueue("aa bb.");
        session->enqueue("aa bb.");
        session->finish();
        const auto frames = drain(session->frames());
        std::vector<synth::AudioFrame> first;
        std::vector<synth::AudioFrame> second;
        for (const auto& frame : frames)
            (frame.utteranceIndex == 0 ? first : second).push_back(frame);
        return std::pair{samplesOf(first), samplesOf(second)};
    };
    const auto one = piecesOf(42);
    EXPECT_EQ(piecesOf(42), one);
    EXPECT_NE(one.first, one.second); // the generator is not reset between pieces
    EXPECT_NE(piecesOf(43).first, one.first);
    EXPECT_NE(piecesOf(std::nullopt).first, piecesOf(std::nullopt).first);
}

TEST_F(PocketTtsSessionTest, TheSetUpConditionsTheVoiceOnceAndChecksItFirst) {
    auto store = loadedStore();
    // A snapshot wins over a prompt: no conditioning call at all.
    auto both = fakes::snapshotVoice(4);
    both.audioPrompt = fakes::promptVoice(2).audioPrompt;
    both.promptLength = 2;
    EXPECT_EQ(sessionOn(*store, both)->voiceCachePosition(), 4);
    EXPECT_TRUE(kinds.callsOf("cond_prefill").empty());
    // Neither: position 0.
    EXPECT_EQ(sessionOn(*store, {})->voiceCachePosition(), 0);
    EXPECT_TRUE(log.contains("Session voice prefill at position 0"));
    // A prompt: the BOS-before-voice row and the prompt rows in one window.
    EXPECT_EQ(sessionOn(*store, fakes::promptVoice(3))->voiceCachePosition(), 4);
    const auto windows = kinds.callsOf("cond_prefill");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].values.at("valid_len"), std::vector<float>{4});

    // Short prompts and a pack without bos_before_voice fail before any model call.
    kinds.reset();
    auto shortPrompt = fakes::promptVoice(2);
    shortPrompt.promptLength = 3;
    EXPECT_EQ(failureOf<PocketTTSError>([&] { sessionOn(*store, shortPrompt); }),
              "Processing failed: PocketTTS voice prompt has 2048 floats, expected 3072");
    auto noBos = loadedStore({.bosBeforeVoiceFloats = std::nullopt});
    EXPECT_EQ(failureOf<PocketTTSError>([&] { sessionOn(*noBos, fakes::promptVoice(2)); }),
              "Processing failed: PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download "
              "the language pack to get constants_bin/bos_before_voice.bin (added in the Norvox #592 fix).");
    EXPECT_TRUE(kinds.calls().empty());

    const synth::Context unbound;
    EXPECT_EQ(failureOf<PocketTTSError>([&] { synth::makeSession(unbound, {}, 0.7F, 1, {}); }),
              "Processing failed: PocketTtsSynthesizer requires a model store context.");
    EXPECT_EQ(failureOf<PocketTTSError>([&] { sessionOn(*unloadedStore(), {}); }),
              "Model PocketTTS constants not loaded not found");
    // The stateful placement goes to its own factory, which first checks the system version.
    const platform::OperatingSystemVersion::ScopedOverride older({14, 6, 0});
    EXPECT_EQ(
        failureOf<PocketTTSError>([&] { sessionOn(*unloadedStore(norvox::PocketTtsModelPlacement::aneState), {}); }),
        stateNeedsNewerSystem);
}

TEST_F(PocketTtsSessionTest, TheManagerMakesSessionsAfterInitializeAndClonesWithout) {
    serve();
    fakes::writeMimiEncoder(repo.path(), "mimi_encoderv2", 20);
    norvox::PocketTtsManager manager("alba", norvox::PocketTtsLanguage::english, newCache());
    EXPECT_EQ(failureOf<PocketTTSError>([&] { manager.makeSession(); }),
              "Model PocketTTS model not initialized not found");
    EXPECT_EQ(failureOf<PocketTTSError>([&] { manager.makeSession(fakes::snapshotVoice(4)); }),
              "Model PocketTTS model not initialized not found");
    EXPECT_FALSE(manager.isVoiceCloningAvailable()); // nothing loaded, nothing fetched

    std::vector<float> samples(48000);
    for (std::size_t index = 0; index < samples.size(); ++index)
        samples[index] = 0.5F * static_cast<float>(std::sin(0.05 * static_cast<double>(index)));
    const auto cloned = manager.cloneVoice(samples);
    EXPECT_GT(cloned.promptLength, 0);
    const auto voiceFile = home.path() / "mine.safetensors";
    manager.saveClonedVoice(cloned, voiceFile);
    EXPECT_EQ(manager.loadClonedVoice(voiceFile).audioPrompt, cloned.audioPrompt);
    const auto audio = norvox::AudioWAV::data(samples, 24000, false);
    platform::files::writeAtomically(home.path() / "me.wav", std::as_bytes(std::span(audio)));
    const auto fromFile = manager.cloneVoiceToFile(home.path() / "me.wav", home.path() / "me.safetensors");
    EXPECT_EQ(manager.loadClonedVoice(home.path() / "me.safetensors").audioPrompt, fromFile.audioPrompt);

    manager.initialize();
    EXPECT_TRUE(manager.isVoiceCloningAvailable());
    const auto noiseOf = [](const std::shared_ptr<PocketTtsSession>& session) {
        session->enqueue("aa bb.");
        session->finish();
        return samplesOf(drain(session->frames()));
    };
    EXPECT_EQ(noiseOf(manager.makeSession(std::nullopt, 0.7F, 5)), noiseOf(manager.makeSession("alba", 0.7F, 5)));
    EXPECT_EQ(noiseOf(manager.makeSession(fakes::snapshotVoice(4), 0.7F, 5)),
              noiseOf(manager.makeSession(fakes::snapshotVoice(4), 0.7F, 5)));
    manager.setDefaultVoice("nobody");
    EXPECT_ANY_THROW(manager.makeSession());
    EXPECT_NO_THROW(manager.makeSession("alba"));
}

TEST_F(PocketTtsSessionTest, TheAnePlacementRunsWholeTextsAndSessionsOnItsSplitModels) {
    serve({.eosScript = {-10, -10, 0}, .aneModels = true});
    auto store = unloadedStore(norvox::PocketTtsModelPlacement::ane);
    store->loadIfNeeded();
    const auto whole = synth::withModelStore(*store, [&](const synth::Context& context) {
        return synth::synthesize(context, longText, fakes::snapshotVoice(4), {.temperature = 0.7F, .seed = 1}, false);
    });
    EXPECT_EQ(whole.frameCount, 5); // end of speech at step 2, then the tail of six words
    const auto steps = kinds.callsOf("flowlm_step");
    ASSERT_FALSE(steps.empty());
    // The split step takes its caches by layer and no BOS input: the BOS embedding comes as the
    // first sequence row, never the NaN row the joined model reads as "start".
    EXPECT_FALSE(steps.front().inputNames.contains("bos_emb"));
    EXPECT_TRUE(steps.front().inputNames.contains("k_cache5"));
    ASSERT_TRUE(steps.front().values.contains("sequence"));
    EXPECT_EQ(steps.front().values.at("sequence").front(), 0.0F);

    auto session = sessionOn(*store, fakes::promptVoice(3));
    session->enqueue("aa bb.");
    session->finish();
    const auto frames = drain(session->frames());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().utteranceIndex, 0);
}

TEST_F(PocketTtsSessionTest, TheStatefulPlacementRunsWholeTextsAndSessionsOnTheStateModel) {
    // The store holds no step model: reaching the plain set-up would fail on the first of them.
    auto store = loadedStateStore();
    const auto voice = fakes::promptVoice(2);
    const auto whole = synth::withModelStore(*store, [&](const synth::Context& context) {
        auto stream = synth::synthesizeStreaming(context, "aa bb.", voice, {.temperature = 0.7F, .seed = 3});
        return drain(stream);
    });
    ASSERT_FALSE(whole.empty());
    for (std::size_t index = 0; index < whole.size(); ++index) {
        EXPECT_EQ(whole[index].utteranceIndex, 0);
        EXPECT_EQ(whole[index].frameIndex, static_cast<std::int64_t>(index));
    }
    EXPECT_EQ(kinds.callsOf("mimi").size(), whole.size()); // each latent decoded once, in order
    EXPECT_EQ(stateKind.callsOf("prefill").size(), 2u);    // the voice, then the text
    EXPECT_EQ(stepCalls(), 0u);

    // A session of two pieces: the first is the whole text above, the second follows it.
    auto session = sessionOn(*store, voice, 3);
    session->enqueue("aa bb.");
    session->enqueue("cc dd ee.");
    session->finish();
    const auto frames = drain(session->frames());
    const auto first = utterance(frames, 0);
    const auto second = utterance(frames, 1);
    EXPECT_EQ(samplesOf(first), samplesOf(whole));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(first.size() + second.size(), frames.size());
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end(), [](const auto& left, const auto& right) {
        return left.utteranceIndex < right.utteranceIndex;
    }));
    EXPECT_EQ(second.front().frameIndex, 0);
    EXPECT_EQ(session->voiceCachePosition(), 3);
    EXPECT_EQ(stepCalls(), 0u);
}

TEST_F(PocketTtsSessionTest, TheManagerRunsTheStatefulPlacement) {
    serveStatePack();
    norvox::PocketTtsManager manager("alba", norvox::PocketTtsLanguage::english, newCache(),
                                     norvox::PocketTtsPrecision::fp16, norvox::PocketTtsModelPlacement::aneState);
    manager.initialize();
    const auto session = manager.makeSession(std::nullopt, 0.7F, 5);
    session->enqueue("aa bb.");
    session->finish();
    const auto frames = drain(session->frames());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(session->voiceCachePosition(), 4);        // the snapshot of "alba"
    EXPECT_EQ(stateKind.callsOf("prefill").size(), 1u); // the text only: the snapshot is loaded
    EXPECT_FALSE(manager.synthesize("aa bb.").empty());
    EXPECT_EQ(stepCalls(), 0u);
}

} // namespace
