// The state-session factory's checks and what it takes from a model store loaded for the
// stateful placement over a loopback hub.
#include "Norvox/TTS/PocketTTS/PocketTtsStateSessionSetup.hpp"

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStateGenerator.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "platform/core/OperatingSystemVersion.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/PocketTtsStateFakes.hpp"
#include "tests/support/SentencePieceModelBytes.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace fakes = testsupport::pocket;
namespace synth = norvox::PocketTtsSynthesizer;
using norvox::PocketTtsLanguage;
using norvox::PocketTtsVoiceData;
using testsupport::failureOf;

// Publishes a small fake model pack through the hub; `store()` then points a stateful English
// store at that hub's repository. A store comes back unloaded, so a test that needs its constants
// has to call `loadIfNeeded()` first.
class PocketTtsStateSessionSetupTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        const auto folder = repo.path() / "v2.1/english";
        fakes::writeStateModel(folder);
        // The state shape {1, 4, 2} holds 8 floats, so the matching conv0_prev.bin below has to be
        // 8 * 4 = 32 bytes long.
        fakes::writeMimiDecoder(folder, "mimi_decoder", {{"conv0_prev", {1, 4, 2}}});
        std::string state(std::size_t{8} * 4, '\0');
        // A nonzero value shows that the file's content arrives, and 1.5 is exact in binary, so
        // the test can read element 7, the last of the 8, back with a plain equality.
        const float value = 1.5F;
        for (std::size_t at = 0; at < state.size(); at += 4)
            std::memcpy(state.data() + at, &value, 4);
        writeRepoFile("v2.1/english/constants_bin/mimi_init_state/conv0_prev.bin", state);
        // Sizes are what matter in these files: 128 bytes are the 32 floats the test counts in
        // `bosEmb`, 4096 bytes are one row of 1024 floats, as wide as a row of `promptVoice`, and
        // the text table has 8 such rows.
        writeRepoFile("v2.1/english/constants_bin/bos_emb.bin", std::string(128, '\0'));
        writeRepoFile("v2.1/english/constants_bin/bos_before_voice.bin", std::string(4096, '\0'));
        writeRepoFile("v2.1/english/constants_bin/text_embed_table.bin", std::string(std::size_t{8} * 1024 * 4, '\0'));
        testsupport::SentencePieceModelBytes model;
        model.piece("\u2581", -1).piece("a", -2);
        writeRepoFile("v2.1/english/constants_bin/tokenizer.model",
                      std::string(model.bytes().begin(), model.bytes().end()));
        startHub();
        hub->addRepository("Norvale/pocket-tts-coreml", repo.path());
    }

    norvox::PocketTtsModelStore store() const {
        return {PocketTtsLanguage::english, home.path(), norvox::PocketTtsPrecision::fp16,
                norvox::PocketTtsModelPlacement::aneState, norvox::PocketTtsComputeUnits::defaults()};
    }

    // A voice given as prompt rows of 1024 floats; the data has to hold `frames` * 1024 values to
    // agree with the length passed beside it.
    static PocketTtsVoiceData promptVoice(int frames) {
        return {std::vector<float>(static_cast<std::size_t>(frames) * 1024, 0.5F), frames, std::nullopt};
    }

    fakes::PocketTtsFakeKinds kinds;
    fakes::PocketTtsStateFakeKind stateKind;
};

} // namespace

TEST_F(PocketTtsStateSessionSetupTest, RefusesWithoutAStoreOnOlderSystemsAndBeforeTheStoreLoaded) {
    // Returns the message of the failure. The voice is empty, so none of these checks depends on
    // voice data.
    const auto setup = [](const norvox::PocketTtsModelStore* from) {
        return failureOf<norvox::PocketTTSError>(
            [&] { synth::stateSessionSetup(from, {}, 0.7F, 1, PocketTtsLanguage::english, 512); });
    };
    EXPECT_EQ(setup(nullptr), "Processing failed: PocketTtsSynthesizer requires a model store context.");
    const auto unloaded = store();
    EXPECT_EQ(setup(&unloaded), "Model PocketTTS constants not loaded not found");
    // The same unloaded store now reports the system version instead of its constants, which shows
    // that the version is checked first. The override lasts until the end of the test, so checks
    // that expect the real version belong above it.
    const platform::OperatingSystemVersion::ScopedOverride older({14, 6, 0});
    EXPECT_EQ(setup(&unloaded), "Processing failed: PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ "
                                "(MLState and multifunction CoreML models).");
}

TEST_F(PocketTtsStateSessionSetupTest, TakesTheStatePiecesAndLeavesTheVoiceToTheFirstChunk) {
    auto pocket = store();
    pocket.loadIfNeeded();
    const auto setup = synth::stateSessionSetup(&pocket, promptVoice(125), 0.5F, 42, PocketTtsLanguage::english, 512);
    EXPECT_EQ(setup.seed, 42U);
    EXPECT_EQ(setup.temperature, 0.5F);
    // The 125 prompt rows follow one bos_before_voice row, hence 126. The position is known here
    // although nothing has been written to a cache yet.
    EXPECT_EQ(setup.voiceCachePosition, 126);
    EXPECT_EQ(setup.maxTokensPerChunk, synth::effectiveMaxTokensPerChunk(512, 126));
    EXPECT_EQ(setup.voiceData.promptLength, 125);
    EXPECT_EQ(setup.mimiState.tensors.at("conv0_prev")->value(7), 1.5);
    EXPECT_EQ(setup.bosEmb->count(), 32);
    ASSERT_TRUE(setup.constants->bosBeforeVoice);
    EXPECT_EQ(setup.constants, pocket.constants()); // shared with the store, not copied
    EXPECT_TRUE(stateKind.calls().calls.empty());   // no model call until the first chunk

    // The pieces drive a chunk: the voice is prefilled then.
    norvox::PocketTtsStateGenerator generator(setup.stateModels, setup.voiceData, setup.constants, setup.temperature,
                                              setup.language, norvox::AppLogger("PocketTtsSession"));
    norvox::SeededRNG rng(setup.seed);
    std::size_t frames = 0;
    generator.generateChunk({"a", true, 0}, rng, {}, [&](auto, auto) { ++frames; });
    EXPECT_GT(frames, 0U);
    // The first prefill is the voice's own, and its length must equal the `voiceCachePosition`
    // promised by the set-up: 1 + 125.
    EXPECT_EQ(stateKind.callsOf("prefill").front().values.at("valid_len"), std::vector<float>{126});

    // Without a seed one is drawn.
    const auto drawn = synth::stateSessionSetup(&pocket, {}, 0.5F, std::nullopt, PocketTtsLanguage::english, 512);
    const auto again = synth::stateSessionSetup(&pocket, {}, 0.5F, std::nullopt, PocketTtsLanguage::english, 512);
    EXPECT_NE(drawn.seed, again.seed);
    // An empty voice occupies 0 positions, not 1: the bos_before_voice row is counted along with a
    // prompt, not by itself.
    EXPECT_EQ(drawn.voiceCachePosition, 0);
}
