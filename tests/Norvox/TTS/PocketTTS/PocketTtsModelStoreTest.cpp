// The model store over a loopback hub serving a PocketTTS repository of fake models.
#include "Norvox/TTS/PocketTTS/PocketTtsModelStore.hpp"

#include "Norvox/Hub/RetryPolicy.hpp"
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/core/OperatingSystemVersion.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/PocketTtsFakes.hpp"
#include "tests/support/SafetensorsBytes.hpp"
#include "tests/support/SentencePieceModelBytes.hpp"
#include "tests/support/WhileHeld.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace fakes = testsupport::pocket;
using norvox::PocketTtsLanguage;
using norvox::PocketTtsModelPlacement;
using norvox::PocketTtsPrecision;
using testsupport::failureOf;
using testsupport::FakeHub;
using testsupport::returnsWhileHeld;
using Placement = PocketTtsModelPlacement;

// Larger than the 13 rows that a clone of 24000 samples yields, so the cut to the length of the
// audio can be seen.
constexpr std::int64_t encoderFrames = 20;

// A hub serving the english and french_24l packs with fake models for every placement, their
// constants, the voice "alba", the shared Mimi encoder and the reprojection matrix.
class PocketTtsModelStoreTest : public hubtest::HubTest {
protected:
    // The repository folder can still be changed after it is registered with the hub; several
    // tests do so before their store first downloads.
    void SetUp() override {
        for (const std::string pack : {"english", "french_24l"}) {
            const auto folder = repo.path() / "v2.1" / pack;
            // These must agree with the layer count of each language, or discovery fails on the
            // number of caches.
            const int layers = pack == "english" ? 6 : 24;
            fakes::writeCacheModel(folder, "cond_prefill", {.label = "cond_prefill", .layers = layers});
            fakes::writeCacheModel(folder, "cond_prefill_ane",
                                   {.label = "cond_prefill", .layers = layers, .split = true});
            // Both names are needed: on the gpu placement fp16 loads flowlm_step and int8 loads
            // flowlm_stepv2.
            for (const char* step : {"flowlm_step", "flowlm_stepv2"})
                fakes::writeCacheModel(folder, step, {.label = "flowlm_step", .layers = layers, .step = true});
            fakes::writeCacheModel(folder, "flowlm_step_ane",
                                   {.label = "flowlm_step", .layers = layers, .split = true, .step = true});
            fakes::writeFlowDecoder(folder, "flow_decoder_fused");
            fakes::writeMimiDecoder(folder, "mimi_decoder", {{"conv0_prev", {1, 512, 6}}, {"attn0_offset", {1}}});
            // Plain text in place of a model is enough to show that the folder is downloaded. The
            // test that loads the stateful model replaces it first.
            writeRepoFile("v2.1/" + pack + "/pocket_state.mlmodelc/coremldata.bin", "stateful");
            writeConstants("v2.1/" + pack + "/constants_bin/");
        }
        const auto alba = testsupport::SafetensorsBytes::voice({0, 1, 2, 3, 4, 5}, 1).bytes();
        // Only the english pack has this voice, so tests that look up a voice use an english
        // store.
        writeRepoFile("v2.1/english/constants_bin/alba.safetensors", std::string(alba.begin(), alba.end()));
        fakes::writeMimiEncoder(repo.path(), "mimi_encoderv2", encoderFrames);
        writeRepoFile("encoder_recover_pinv.bin", std::string(131072, '\0'));
        startHub();
        hub->addRepository("Norvale/pocket-tts-coreml", repo.path());
    }

    // Zero-filled tables of four-byte floats: 128 bytes are 32 values, 4096 bytes are 1024, and
    // the embedding table has 8 rows of 1024.
    void writeConstants(const std::string& folder) {
        writeRepoFile(folder + "bos_emb.bin", std::string(128, '\0'));
        writeRepoFile(folder + "bos_before_voice.bin", std::string(4096, '\0'));
        writeRepoFile(folder + "text_embed_table.bin", std::string(std::size_t{8} * 1024 * 4, '\0'));
        // Two pieces make up the whole vocabulary: the mark SentencePiece uses for a word
        // boundary, and the letter a.
        testsupport::SentencePieceModelBytes model;
        model.piece("\u2581", -1).piece("a", -2);
        writeRepoFile(folder + "tokenizer.model", std::string(model.bytes().begin(), model.bytes().end()));
    }

    // All stores of one test read the same home folder, so a pack fetched by one is already there
    // for the next.
    norvox::PocketTtsModelStore store(PocketTtsLanguage language = PocketTtsLanguage::english,
                                      Placement placement = Placement::gpu,
                                      PocketTtsPrecision precision = PocketTtsPrecision::fp16) const {
        // The braces build the result directly in the caller's variable, so the store need not be
        // copyable or movable.
        return {language, home.path(), precision, placement, norvox::PocketTtsComputeUnits::defaults()};
    }
    // Where a downloaded pack ends up. Tests edit files here to change the local copy, and under
    // repo to change what the hub serves.
    fs::path packRoot(const std::string& pack) const { return home.path() / "Models/pocket-tts/v2.1" / pack; }

    // A 440 Hz tone at half amplitude for 24000 samples per second, so a count of 24000 is one
    // second of audio.
    static std::vector<float> sine(std::size_t count) {
        std::vector<float> samples(count);
        for (std::size_t index = 0; index < count; ++index)
            samples[index] = 0.5F * static_cast<float>(
                                        std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(index) / 24000.0));
        return samples;
    }

    // As a fixture member it exists before SetUp runs and outlives the stores, which are locals of
    // the tests.
    fakes::PocketTtsFakeKinds kinds;
};

} // namespace

TEST_F(PocketTtsModelStoreTest, LoadsEachPlacementsFilesWithItsComputeUnitsOnce) {
    struct Case {
        Placement placement;
        PocketTtsPrecision precision;
        std::vector<std::string> lines;
    };
    // Precision matters only for gpu, where int8 swaps the step model; the ane row asks for int8
    // too and still loads flowlm_step_ane. The second row lists just the line that differs from
    // the first.
    const std::vector<Case> cases{
        {Placement::gpu,
         PocketTtsPrecision::fp16,
         {"Loaded cond_prefill.mlmodelc (computeUnits=all)", "Loaded flowlm_step.mlmodelc (computeUnits=all)",
          "Loaded flow_decoder_fused.mlmodelc (computeUnits=all)",
          "Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)"}},
        {Placement::gpu, PocketTtsPrecision::int8, {"Loaded flowlm_stepv2.mlmodelc (computeUnits=all)"}},
        {Placement::ane,
         PocketTtsPrecision::int8,
         {"Loaded cond_prefill_ane.mlmodelc (computeUnits=all)",
          "Loaded flowlm_step_ane.mlmodelc (computeUnits=cpuAndNeuralEngine)"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(norvox::caseName(row.placement)) + " " + std::string(norvox::caseName(row.precision)));
        // Without this, lines logged for an earlier row could satisfy the checks of this one.
        log.clear();
        auto pocket = store(PocketTtsLanguage::english, row.placement, row.precision);
        pocket.loadIfNeeded();
        for (const auto& line : row.lines)
            EXPECT_TRUE(log.contains(line)) << line;
        EXPECT_TRUE(log.contains("Loading PocketTTS CoreML models (language=english, precision=" +
                                 std::string(norvox::caseName(row.precision)) + ")..."));
        EXPECT_TRUE(log.contains("PocketTTS constants loaded"));
        // One conditioner serves both roles, so the two accessors return the same model, and the
        // layer keys agree as well.
        EXPECT_EQ(pocket.condStep(), pocket.condPrefill());
        EXPECT_EQ(pocket.condStepLayerKeys(), pocket.condPrefillStepLayerKeys());
        EXPECT_NO_THROW(pocket.flowLMStepLayerKeys());
        EXPECT_NO_THROW(pocket.mimiDecoderKeys());
        EXPECT_EQ(pocket.repoDir(), packRoot("english"));
        // Outside the stateful placement these models are not loaded, and asking for them is an
        // error rather than an empty result.
        EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { pocket.stateModels(); }),
                  "Model PocketTTS state models not loaded not found");

        // The empty string matches every message, so this counts the whole log. A second load must
        // add neither a line nor a request.
        const auto lines = log.messagesContaining("").size();
        const auto requests = hub->requests().size();
        pocket.loadIfNeeded();
        EXPECT_EQ(log.messagesContaining("").size(), lines);
        EXPECT_EQ(hub->requests().size(), requests);
    }
}

TEST_F(PocketTtsModelStoreTest, AFailedLoadPublishesNothingAndTheNextCallLoadsAgain) {
    auto pocket = store();
    // Accessors throw before a load, naming what is absent, while hasCondPrefill can be asked at
    // any time.
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { pocket.condStep(); }),
              "Model PocketTTS cond_step model not loaded not found");
    EXPECT_FALSE(pocket.hasCondPrefill());

    // A conditioner with too few layers fails discovery after every model loaded.
    fs::remove_all(packRoot("english"));
    fakes::writeCacheModel(repo.path() / "v2.1/english", "cond_prefill", {.label = "cond_prefill", .layers = 2});
    EXPECT_ANY_THROW(pocket.loadIfNeeded());
    EXPECT_FALSE(pocket.hasCondPrefill());
    // The folder was known by the time discovery failed, but it is not published either: the store
    // takes on all results of a load or none.
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { pocket.repoDir(); }),
              "Model PocketTTS repository not loaded not found");

    // Only the local copy is repaired; the hub still serves two layers. The retry can succeed only
    // because it uses the files on disk.
    fakes::writeCacheModel(packRoot("english"), "cond_prefill", {.label = "cond_prefill", .layers = 6});
    pocket.loadIfNeeded();
    EXPECT_TRUE(pocket.hasCondPrefill());
}

// The token reaches the download and, with the pack present, the model loads; a cancelled load
// publishes nothing and the next call loads.
TEST_F(PocketTtsModelStoreTest, ACancelledLoadPublishesNothing) {
    platform::CancellationToken cancelled;
    cancelled.cancel();
    // True only if the load threw something that counts as a cancellation; a load that finishes,
    // or fails in another way, gives false.
    const auto cancels = [&](norvox::PocketTtsModelStore& pocket) {
        try {
            pocket.loadIfNeeded(cancelled);
        } catch (...) {
            return norvox::RetryPolicy::isCancellation(std::current_exception());
        }
        return false;
    };
    auto pocket = store();
    EXPECT_TRUE(cancels(pocket));
    // The pack is not on disk yet, so the cancellation takes effect during the download, before
    // loading is announced.
    EXPECT_FALSE(log.contains("Loading PocketTTS CoreML models"));

    store().loadIfNeeded(); // another store fetches the pack
    log.clear();
    // With the files present the download step passes, and the same token now stops the load
    // between its announcement and the first loaded model.
    EXPECT_TRUE(cancels(pocket));
    EXPECT_TRUE(log.contains("Loading PocketTTS CoreML models (language=english, precision=fp16)..."));
    EXPECT_FALSE(log.contains("Loaded cond_prefill.mlmodelc"));
    EXPECT_FALSE(pocket.hasCondPrefill());
    // Called without the token on the store that was cancelled twice, which shows that neither
    // attempt left it unusable.
    pocket.loadIfNeeded();
    EXPECT_TRUE(pocket.hasCondPrefill());
}

TEST_F(PocketTtsModelStoreTest, TheStatefulPlacementNeedsVersionFifteenAfterTheDownload) {
    // Stays in force until the end of the test, so it covers the load below.
    const platform::OperatingSystemVersion::ScopedOverride older({.majorVersion = 14});
    auto pocket = store(PocketTtsLanguage::english, Placement::aneState);
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { pocket.loadIfNeeded(); }),
              "Processing failed: PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and "
              "multifunction CoreML models).");
    // The pack is on disk although the load was refused: the version is checked only after the
    // download.
    EXPECT_TRUE(fs::exists(packRoot("english") / "pocket_state.mlmodelc"));
    // The trailing space matches the line logged for any loaded model, so this rules out all of
    // them, including the Mimi decoder asked for next.
    EXPECT_FALSE(log.contains("Loaded "));
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { pocket.mimiDecoder(); }),
              "Model PocketTTS mimi_decoder model not loaded not found");
}

TEST_F(PocketTtsModelStoreTest, VoicesAreReadOnceAndRejectedNamesCacheNothing) {
    auto pocket = store();
    // A voice lookup needs the repository folder, which is unknown until a load has succeeded.
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { pocket.voiceData("alba"); }),
              "Model PocketTTS repository not loaded not found");
    pocket.loadIfNeeded();
    const auto first = pocket.voiceData("alba");
    // With the file gone and the request count unchanged, the second answer can come only from
    // memory.
    fs::remove(packRoot("english") / "constants_bin/alba.safetensors");
    const auto requests = hub->requests().size();
    const auto second = pocket.voiceData("alba");
    EXPECT_EQ(hub->requests().size(), requests);
    // Stops the test here if a snapshot is absent, since the next line dereferences both.
    ASSERT_TRUE(first.cacheSnapshot && second.cacheSnapshot);
    EXPECT_EQ(second.cacheSnapshot->layers.size(), first.cacheSnapshot->layers.size());

    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { pocket.voiceData("---"); }),
              "Processing failed: Invalid voice name: ---");
    // Asked again, the name is rejected with the same message, so the first failure left no entry
    // behind that would be returned as a voice.
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { pocket.voiceData("---"); }),
              "Processing failed: Invalid voice name: ---");
}

TEST_F(PocketTtsModelStoreTest, ClonesThroughTheSharedEncoderWithTheProjectionOnlyWhenItIsSound) {
    auto english = store();
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { english.cloneVoice(sine(48000)); }),
              "Model Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first. not found");
    EXPECT_FALSE(english.isMimiEncoderAvailable());
    english.loadIfNeeded();
    // The encoder has its own load call, separate from loadIfNeeded, and cloning refuses to run
    // without it.
    english.loadMimiEncoderIfNeeded();
    EXPECT_TRUE(english.isMimiEncoderAvailable());
    EXPECT_TRUE(log.contains("Loading Mimi encoder for voice cloning..."));
    // Leaves only what the clone itself logs for the check below, which rules out any projection
    // warning for english.
    log.clear();
    const auto plain = english.cloneVoice(sine(24000));
    EXPECT_FALSE(log.contains("PocketTTS"));
    // Ensures that the later comparisons with this prompt are not between two empty ones.
    ASSERT_FALSE(plain.audioPrompt.empty());

    // A french_24l pack whose own encoder is missing falls back to the shared one; its short
    // projection file is ignored with a warning, so the voice is the unprojected one.
    auto french = store(PocketTtsLanguage::french24L);
    french.loadIfNeeded();
    // Written into the local pack after the load, one byte short of the expected length. The clone
    // below still notices it, so the file is read when cloning and not while loading.
    platform::files::writeAtomically(packRoot("french_24l") / "constants_bin/speaker_proj_weight.bin",
                                     std::string(131071, '\0'));
    french.loadMimiEncoderIfNeeded();
    const auto unprojected = french.cloneVoice(sine(24000));
    EXPECT_TRUE(log.contains("PocketTTS projection file speaker_proj_weight.bin has 131071 bytes, expected 131072; "
                             "ignoring."));
    EXPECT_TRUE(log.contains("PocketTTS speaker projection assets missing for french_24l"));
    ASSERT_FALSE(unprojected.audioPrompt.empty());
    // Same audio through the same shared encoder without a projection, so the two languages give
    // identical prompts.
    EXPECT_EQ(unprojected.audioPrompt, plain.audioPrompt);

    // With a sound file the all-zero projection maps every row to zero.
    platform::files::writeAtomically(packRoot("french_24l") / "constants_bin/speaker_proj_weight.bin",
                                     std::string(131072, '\0'));
    // The same store picks up the corrected file without another load, so the earlier rejection
    // was not remembered.
    const auto projected = french.cloneVoice(sine(24000));
    ASSERT_FALSE(projected.audioPrompt.empty());
    EXPECT_NE(projected.audioPrompt, plain.audioPrompt);
}

TEST_F(PocketTtsModelStoreTest, OverlappingFirstLoadsLoadOnce) {
    auto pocket = store();
    // Either thread may get there first; the other must wait for that load and not start its own.
    std::thread other([&] { pocket.loadIfNeeded(); });
    pocket.loadIfNeeded();
    other.join();
    EXPECT_EQ(log.messagesContaining("Loading PocketTTS CoreML models").size(), 1u);
    // One request for a file of the pack shows that the download ran once too, not just the
    // loading.
    EXPECT_EQ(hub->requestsContaining("/resolve/main/v2.1/english/constants_bin/tokenizer.model").size(), 1u);
}

TEST_F(PocketTtsModelStoreTest, CloningHoldsUpNoSynthesisSetUp) {
    auto pocket = store();
    pocket.loadIfNeeded();
    // The encoder's first download: voices, models and the encoder check go on meanwhile.
    const auto gate = std::make_shared<FakeHub::Gate>();
    // Holds the hub's answer for one encoder file, which keeps the download unfinished until the
    // gate is released.
    hub->scriptFile("mimi_encoderv2.mlmodelc/coremldata.bin", {FakeHub::Fault::heldAt(gate)});
    std::thread encoder([&] { pocket.loadMimiEncoderIfNeeded(); });
    // Without this wait the calls below could run before the download has begun and prove nothing.
    EXPECT_TRUE(gate->waitUntilReached());
    std::thread again([&] { pocket.loadMimiEncoderIfNeeded(); }); // waits for the one load
    const auto setUpDuringDownload = [&] {
        // Neither the voice lookup nor the model accessor may wait on whatever guards the
        // encoder's load.
        EXPECT_TRUE(pocket.voiceData("alba").cacheSnapshot);
        EXPECT_TRUE(pocket.flowlmStep());
        // The answer depends on how far the download has come, so only the fact that the call
        // returns matters.
        static_cast<void>(pocket.isMimiEncoderAvailable()); // whatever the download wrote so far
    };
    EXPECT_TRUE(returnsWhileHeld(setUpDuringDownload, [&] { gate->release(); }));
    encoder.join();
    again.join();
    // Two threads asked for the encoder, but the second found it loaded once the first was done.
    EXPECT_EQ(log.messagesContaining("Loading Mimi encoder for voice cloning...").size(), 1u);

    // The encoder's prediction of a clone: the same calls go on meanwhile.
    kinds.pauseAt("mimi_encoder", 0);
    // The clone stops inside the encoder's prediction. A lock kept for its whole length would
    // block the calls below, even the one that returns the encoder.
    std::thread clone([&] { EXPECT_FALSE(pocket.cloneVoice(sine(24000)).audioPrompt.empty()); });
    kinds.waitUntilPaused();
    const auto setUpDuringClone = [&] {
        EXPECT_TRUE(pocket.voiceData("alba").cacheSnapshot);
        EXPECT_TRUE(pocket.mimiEncoder());
        EXPECT_TRUE(pocket.isMimiEncoderAvailable());
    };
    EXPECT_TRUE(returnsWhileHeld(setUpDuringClone, [&] { kinds.resume(); }));
    // The thread uses the store by reference, so it has to end before the store goes out of scope.
    clone.join();
}

TEST_F(PocketTtsModelStoreTest, APacksOwnEncoderIsPreferredAndNeverReprojected) {
    // Added to the repository before the store's first load, so it arrives with the rest of the
    // pack.
    fakes::writeMimiEncoder(repo.path() / "v2.1/french_24l", "mimi_encoderv3", encoderFrames);
    // This file has the right length and would be accepted with the shared encoder; here it must
    // be left alone.
    writeRepoFile("v2.1/french_24l/constants_bin/speaker_proj_weight.bin", std::string(131072, '\0'));
    auto french = store(PocketTtsLanguage::french24L);
    french.loadIfNeeded();
    french.loadMimiEncoderIfNeeded();
    EXPECT_TRUE(log.contains("Loading pack-local Mimi encoder (french_24l)..."));
    EXPECT_FALSE(log.contains("Loading Mimi encoder for voice cloning..."));
    const auto voice = french.cloneVoice(sine(24000));
    // At 1920 samples to a frame, 24000 samples make 12.5 frames, rounded up to 13 rows of 1024
    // values, although the fake encoder was given 20.
    ASSERT_EQ(voice.audioPrompt.size(), std::size_t{13} * 1024);
    // Index 1025 is row 1, column 1, since 1 * 1024 + 1 = 1025.
    EXPECT_EQ(voice.audioPrompt[1025], fakes::encoderValue(1, 1)); // the encoder's own rows
}

TEST_F(PocketTtsModelStoreTest, TheStatefulPlacementLoadsBothFunctionsAndTheMimiDecoder) {
    const auto folder = repo.path() / "v2.1/english";
    // The text placeholder from SetUp must go, because a real compiled model is written under the
    // same name below.
    fs::remove_all(folder / "pocket_state.mlmodelc");
    // Each function is a flow-decoder fake named by its output.
    testsupport::FakeModel state("pocket_flow_decoder");
    // Adds the inputs and one output, and passes the output's name on to the fake as JSON, for
    // example {"output": "prefill_out"}.
    const auto declare = [&](const std::string& output) {
        state.input("transformer_out", "float32", {1, 1024})
            .input("latent_init", "float32", {1, 32})
            .output(output, "float32", {1, 32})
            .parameters(R"({"output": ")" + output + R"("})");
    };
    declare("main_out");
    for (const std::string function : {"prefill", "generate"}) {
        // The function comes first and its ports after it, so each function gets an output that
        // carries its own name.
        state.function(function, "pocket_flow_decoder");
        declare(function + "_out");
    }
    state.writeCompiled(folder, "pocket_state");

    auto pocket = store(PocketTtsLanguage::english, Placement::aneState);
    pocket.loadIfNeeded();
    const auto models = pocket.stateModels();
    // The output names tell the two functions apart: were they swapped, or both loaded from the
    // main one, these lookups would fail.
    EXPECT_TRUE(models.prefill->modelDescription().outputDescription("prefill_out"));
    EXPECT_TRUE(models.generate->modelDescription().outputDescription("generate_out"));
    EXPECT_TRUE(
        log.contains("Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)"));
    EXPECT_TRUE(log.contains("Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)"));
    EXPECT_NO_THROW(pocket.mimiDecoderKeys());
    EXPECT_NO_THROW(pocket.constants());
    // This placement does without the separate conditioner and step model, so neither the model
    // nor its layer keys are there, while the Mimi decoder and the constants are.
    EXPECT_FALSE(pocket.hasCondPrefill());
    EXPECT_EQ(failureOf<norvox::PocketTTSError>([&] { pocket.flowLMStepLayerKeys(); }),
              "Model PocketTTS flowlm_step layer keys not discovered not found");
}
