/*
 * Checks what a manager holds around loading, before audio is streamed: built-in values, the fresh
 * stream made from a variant, refused configurations, language and prompt choices, and warm-up.
 * Tests edit the fixture's spec first, then build a manager with installed() or pass modelSet() to
 * loadFromShared(), and compare streamState() snapshots taken before and after a call. The call
 * log shows which models ran, and the log text shows why a step was left out.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "platform/coreml/MLStateAvailability.hpp"
#include "tests/Norvox/Streaming/NemotronMultilingualFixture.hpp"
#include "tests/support/MultiArrays.hpp"

namespace nemomltest {
namespace {

using platform::coreml::MLComputeUnits;
using testsupport::elements;

// The count comes from signed shape values and must not be negative, as the cast would turn it
// into a huge size.
std::vector<double> zerosOf(std::int64_t count) { return std::vector<double>(static_cast<std::size_t>(count), 0.0); }

TEST_F(NemotronMultilingualTest, NewManagerHoldsTheBuiltInValues) {
    const Manager manager;
    // Until a variant is loaded these built-in values hold; installing replaces lastToken with the
    // variant's blank and the prompt with its \"auto\" entry.
    EXPECT_EQ(manager.streamState().lastToken, 13087);
    EXPECT_EQ(manager.languageState().currentPromptId, 101);
    EXPECT_EQ(manager.models().jointNoEncProjBatchedK, 8);
    EXPECT_FALSE(manager.hasMelExtractors());
    EXPECT_FALSE(manager.tokenizer());
    EXPECT_FALSE(manager.streamState().hState);
    EXPECT_EQ(manager.mlConfiguration()->computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration()->allowLowPrecisionAccumulationOnGPU());
    const auto given = std::make_shared<platform::coreml::MLModelConfiguration>();
    // Compares pointers: a given configuration object is used itself, not copied.
    EXPECT_EQ(Manager(given).mlConfiguration(), given);
}

// resetStates() must work with nothing loaded, taking its shapes from the built-in configuration.
// There is no encoder to make a state from, so encoderState stays empty.
TEST_F(NemotronMultilingualTest, ResetBeforeLoadingUsesTheBuiltInShapes) {
    Manager manager;
    manager.resetStates();
    const auto state = manager.streamState();
    EXPECT_EQ(state.cacheChannel->shape(), (std::vector<std::int64_t>{1, 24, 56, 1024}));
    // A fresh cacheLen holds 1 rather than 0, here and after installing a variant.
    EXPECT_EQ(state.cacheLen->value(0), 1);
    EXPECT_EQ(state.hState->shape(), (std::vector<std::int64_t>{2, 1, 640}));
    EXPECT_FALSE(state.encoderState);
}

TEST_F(NemotronMultilingualTest, InstallingGivesAFreshStreamOfTheVariant) {
    // The spec has to be changed before installed(), which builds the models from it. Small values
    // unlike the built-in ones show that the stream follows the variant.
    spec.vocabSize = 20; // blank 20
    spec.tags = {{18, "<fr>"}};
    spec.prompts = {{"auto", 50}, {"fr", 7}};
    const auto manager = installed();
    const auto state = manager->streamState();
    // A fresh stream starts from blank, whose id is the vocabulary size, so 20 and not the
    // built-in 13087.
    EXPECT_EQ(state.lastToken, 20);
    EXPECT_EQ(manager->languageState().currentPromptId, 50);
    EXPECT_TRUE(manager->hasMelExtractors());
    EXPECT_EQ(state.cacheChannel->shape(), spec.cacheChannelShape());
    EXPECT_EQ(state.cacheLen->value(0), 1);
    EXPECT_EQ(elements(*state.hState), zerosOf(spec.decoderLayers * spec.decoderHidden));
    EXPECT_EQ(state.cState->shape(), (std::vector<std::int64_t>{spec.decoderLayers, 1, spec.decoderHidden}));
    // No audio has been seen, so there are no mel frames to carry over.
    EXPECT_FALSE(state.melCache);
    EXPECT_EQ(manager->counters().detectedBlankSpanCount, 0);
    EXPECT_EQ(manager->counters().blankRescueCount, 0);
    const auto buffers = manager->stepBuffers();
    EXPECT_EQ(buffers.encoderStepBuf->shape(), (std::vector<std::int64_t>{1, spec.encoderDim, 1}));
    // The last dimension is 640 whatever the encoder's own width, unlike the buffer above, which
    // follows encoderDim.
    EXPECT_EQ(buffers.encoderProjStepBuf->shape(), (std::vector<std::int64_t>{1, 1, 640}));
    EXPECT_EQ(buffers.tokenLenBuf->value(0), 1);
    EXPECT_FALSE(buffers.encProjBatchReusable);
}

TEST_F(NemotronMultilingualTest, StatefulEncoderGetsANewStatePerReset) {
    auto manager = installed({.stateful = true});
    // Keeping this handle holds the first state alive, so the second cannot get the same address
    // and the comparison below is meaningful.
    const auto first = manager->streamState().encoderState;
    ASSERT_TRUE(first);
    manager->resetStates();
    const auto second = manager->streamState().encoderState;
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);

    // For the rest of the scope the platform reports no support for model states. Installing still
    // succeeds, and the manager simply has no encoder state.
    const platform::coreml::MLStateAvailability::ScopedOverride unavailable(false);
    EXPECT_FALSE(installed({.stateful = true})->streamState().encoderState);
}

TEST_F(NemotronMultilingualTest, ReinstallingDropsTheEarlierSet) {
    auto manager = installed({.stateful = true, .others = {"decoder_joint", "joint_noencproj_batched"}});
    // The second set has none of the optional models. Each slot must be emptied, not just
    // overwritten where the new set has something, or a decoder of the first variant would run
    // with the encoder of the second.
    manager->loadFromShared(modelSet());
    const auto models = manager->models();
    EXPECT_FALSE(models.decoderJoint);
    EXPECT_FALSE(models.jointNoEncProjBatched);
    EXPECT_FALSE(manager->predictionOptions().decoderJoint);
    EXPECT_FALSE(manager->streamState().encoderState);
}

TEST_F(NemotronMultilingualTest, RefusesConfigurationsThatCannotStream) {
    // Each entry spoils one rule and names the key the error must mention. Some values fit 64 bits
    // but not 32: 4294967296 is 2^32 and would wrap to blank 0, and -2147483649 is one below the
    // smallest 32-bit number. The last shape multiplies to 1,073,807,360 elements, just over 2^30.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"("chunk_mel_frames": 0)", "chunk_mel_frames"},
        {R"("total_mel_frames": 3, "pre_encode_cache": 4)", "total_mel_frames"},
        {R"("encoder_dim": -1)", "encoder_dim"},
        {R"("cache_time_shape": [1, 0, 2])", "cache_time_shape"},
        {R"("blank_idx": 4294967296)", "blank_idx"},
        {R"("default_prompt_id": -2147483649)", "default_prompt_id"},
        // Beyond 32 bits a prompt would reach the encoder wrapped: 2^32 + 7 as 7.
        {R"("prompt_dictionary": {"auto": 101, "fr": 4294967303})", "prompt_dictionary"},
        // Sizes beyond what the English engine accepts would size buffers from a damaged file.
        {R"("mel_features": 4294967297)", "mel_features"},
        {R"("chunk_mel_frames": 100001)", "chunk_mel_frames"},
        {R"("total_mel_frames": 100001)", "total_mel_frames"},
        {R"("encoder_dim": 100001)", "encoder_dim"},
        {R"("decoder_hidden": 100001)", "decoder_hidden"},
        {R"("decoder_layers": 100001)", "decoder_layers"},
        {R"("cache_channel_shape": [1, 65536, 16385])", "cache_channel_shape"},
    };
    // One manager takes all the refused sets in turn, so the check after the loop shows that none
    // of them left a model behind.
    Manager manager;
    for (const auto& [fields, key] : cases) {
        auto set = modelSet();
        // Parsing stands outside the try block: it has to accept these values, and the refusal has
        // to come from loadFromShared().
        set.config = std::make_shared<const norvox::NemotronMultilingualStreamingConfig>(
            norvox::NemotronMultilingualStreamingConfig::parseMetadata("{" + fields + "}"));
        try {
            manager.loadFromShared(set);
            // Reached only when nothing was thrown; the failure is recorded and the loop goes on
            // to the next entry.
            ADD_FAILURE() << fields;
        } catch (const norvox::ASRError& error) {
            EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
        }
    }
    EXPECT_FALSE(manager.models().encoder);
}

TEST_F(NemotronMultilingualTest, ForcedPrefixNeedsEverythingItUses) {
    // Off; no language; no bare decoder although a fused one is there.
    auto off = installed();
    off->setLanguage("fr");
    auto noLanguage = installed();
    noLanguage->setForcedPrefix(true);
    // Seeding needs the separate decoder, which takes a token alone; the fused models also want an
    // encoder frame.
    auto fusedOnly = installed({.decoder = false, .others = {"decoder_joint", "decoder_joint_argmax"}});
    fusedOnly->setForcedPrefix(true);
    fusedOnly->setLanguage("fr");
    Manager nothingLoaded;
    nothingLoaded.setForcedPrefix(true);
    nothingLoaded.setLanguage("fr");
    // Neither installing nor any of these calls may run a model, so the log is still empty.
    EXPECT_TRUE(nemoml::CallLog::labels().empty());
    for (const auto* manager : {off.get(), noLanguage.get(), fusedOnly.get()})
        EXPECT_EQ(manager->streamState().lastToken, spec.blankIdx());
}

TEST_F(NemotronMultilingualTest, ForcedPrefixSeedsTheDecoderWithTheTag) {
    auto manager = installed();
    manager->setLanguage("fr");
    // The language is already set, so turning the prefix on seeds at once. The tag runs through
    // the decoder as if just emitted: lastToken becomes 30 and the state becomes the decoder's
    // output, 30 and 30.5 in this fixture. The tag itself stays out of the transcript.
    manager->setForcedPrefix(true);
    const auto state = manager->streamState();
    EXPECT_EQ(state.lastToken, 30);
    EXPECT_EQ(state.hState->value(0), 30);
    EXPECT_EQ(state.cState->value(0), 30.5);
    EXPECT_TRUE(manager->output().accumulatedTokenIds.empty());
    EXPECT_EQ(manager->detectedLanguage(), "fr");
    EXPECT_EQ(manager->languageState().currentPromptId, 7);
    EXPECT_TRUE(log.contains("Forced prefix: seeded decoder with lang-tag token id 30 for fr"));

    // A language without a tag leaves the earlier seed and the detected language in place instead
    // of clearing them.
    manager->setLanguage("FR"); // tags match exactly
    EXPECT_TRUE(log.contains("Forced prefix: no lang-tag token for FR; skipping seed"));
    EXPECT_EQ(manager->streamState().lastToken, 30);
    EXPECT_EQ(manager->detectedLanguage(), "fr");
}

// The decoder runs but returns no state to keep. Token and language must then stay as they were,
// since a tag as lastToken with an unseeded state would not belong together.
TEST_F(NemotronMultilingualTest, ForcedPrefixWithoutStateOutputsChangesNothing) {
    auto manager = installed({.decoderStateOutputs = false});
    manager->setLanguage("de");
    manager->setForcedPrefix(true);
    EXPECT_TRUE(log.contains("Forced prefix: decoder did not return h_out/c_out; skipping"));
    EXPECT_EQ(manager->streamState().lastToken, spec.blankIdx());
    EXPECT_FALSE(manager->detectedLanguage());
}

TEST_F(NemotronMultilingualTest, LanguageAndPromptControls) {
    auto manager = installed();
    // No language means \"auto\", which picks that entry's prompt.
    manager->setLanguage(std::nullopt);
    EXPECT_TRUE(log.contains("Prompt id set to 101 for language auto"));
    manager->setLanguage("de-AT");
    EXPECT_EQ(manager->promptId(), 3);
    // Overrides the prompt alone; the language code keeps its earlier value.
    manager->setPromptId(12);
    EXPECT_EQ(manager->promptId(), 12);
    EXPECT_EQ(manager->languageState().currentLanguageCode, "de-AT");
    // 2^31 is one more than the largest signed 32-bit number. The refusal comes before anything is
    // stored, so 12 remains.
    EXPECT_THROW(manager->setPromptId(std::int64_t{1} << 31), norvox::ASRError);
    EXPECT_EQ(manager->promptId(), 12);
}

TEST_F(NemotronMultilingualTest, WarmupNeedsTheStreamState) {
    Manager manager;
    // Without stream state there is nothing to feed the models, so the call returns quietly and
    // logs no completion.
    manager.warmupModels();
    EXPECT_FALSE(log.contains("Model warm-up complete"));
}

TEST_F(NemotronMultilingualTest, WarmupRunsOneDecoderPathAndLeavesTheStateAlone) {
    // The encoder fails here, which must not stop the warm-up: the decoder and both joints still
    // run and completion is logged.
    auto manager = installed({.failingEncoder = true, .others = {"joint", "joint_noencproj_batched"}});
    const auto before = manager->streamState();
    // Copies the contents out, because the handles in a StreamState may refer to arrays the
    // manager still uses. Equal handles alone would miss a warm-up that writes into those arrays
    // in place.
    const auto snapshot = [](const Manager::StreamState& s) {
        return std::vector{elements(*s.cacheChannel), elements(*s.cacheTime), elements(*s.cacheLen),
                           elements(*s.hState), elements(*s.cState)};
    };
    const auto values = snapshot(before);
    manager->warmupModels();
    EXPECT_EQ(nemoml::CallLog::labels(), (std::vector<std::string>{"decoder", "joint", "joint_noencproj_batched"}));
    EXPECT_TRUE(log.contains("Model warm-up complete"));
    const auto after = manager->streamState();
    EXPECT_EQ(after.hState, before.hState);
    EXPECT_EQ(after.cacheChannel, before.cacheChannel);
    EXPECT_EQ(snapshot(after), values);

    nemoml::CallLog::reset();
    // Of several decoder paths only the one streaming would take is warmed: with the argmax model
    // present, neither decoder_joint nor joint runs.
    installed({.others = {"decoder_joint", "decoder_joint_argmax", "joint"}})->warmupModels();
    EXPECT_EQ(nemoml::CallLog::labels(), (std::vector<std::string>{"encoder", "decoder_joint_argmax"}));
    EXPECT_EQ(nemoml::CallLog::encoderPromptIds(), (std::vector<std::int64_t>{101}));
}

} // namespace
} // namespace nemomltest
