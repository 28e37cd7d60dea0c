/*
 * Each test builds a variant folder of fake bundles, lets a manager load it, and then checks which
 * models are held, what was logged, or the exact error text. Loading takes two routes: loadModels
 * fills one manager straight from a folder, while preloadShared returns a set that loadFromShared
 * installs into managers. The folder, the captured log and the fake call log come from the
 * fixture. Environment variables steer some loads, so they are overridden for a limited scope that
 * must enclose the load.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "platform/core/Environment.hpp"
#include "tests/Norvox/Streaming/NemotronMultilingualFixture.hpp"

namespace nemomltest {
namespace {

namespace fs = std::filesystem;
using platform::Environment;
using platform::coreml::MLComputeUnits;

// Hands back the exception's text so that a test can compare it whole. A call that returns
// normally yields a marker that matches no expected message, so the comparison fails visibly.
// Something thrown that is not a std::exception passes through to the test framework.
std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

TEST_F(NemotronMultilingualTest, LoadingNeedsTheMetadataFirst) {
    const auto folder = writeVariant();
    // The encoder and decoder bundles stay in the folder, so only the metadata is lacking. The
    // empty call log below then shows that the load stops before a fake records anything.
    fs::remove(folder / "metadata.json");
    Manager manager;
    EXPECT_EQ(errorText([&] { manager.loadModels(folder); }),
              "ASR processing failed: metadata.json not found at " + (folder / "metadata.json").string() +
                  ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
    // The folder is remembered even though the load failed, while no model is installed.
    EXPECT_EQ(manager.modelDirectory(), folder);
    EXPECT_FALSE(manager.models().encoder);
    EXPECT_TRUE(nemoml::CallLog::labels().empty());
}

TEST_F(NemotronMultilingualTest, LoadsAnEncoderOnlyVariantAndReportsTheMissingAssets) {
    // The variable is cleared for this test because a disabling value inherited from the
    // surrounding process would make the load log its "explicitly disabled" line instead of the
    // one about missing assets.
    const Environment::ScopedOverride smart("NORVOX_ENABLE_SMART_SPECULATIVE", std::nullopt);
    Manager manager;
    manager.loadModels(writeVariant({.decoder = false}));
    EXPECT_TRUE(manager.models().encoder);
    EXPECT_TRUE(manager.hasMelExtractors());
    const auto line =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    // This has to be an assertion: the loop below checks only entries that match, so with no match
    // it would pass without testing anything.
    ASSERT_EQ(log.messagesContaining(line).size(), 1u);
    for (const auto& entry : log.entries())
        if (entry.message == line) {
            EXPECT_EQ(entry.type, platform::log::LogType::info);
        }
    EXPECT_FALSE(log.contains("inner-loop path"));
    EXPECT_TRUE(log.contains("Model warm-up complete"));
    EXPECT_TRUE(log.contains("Nemotron multilingual models loaded successfully (160ms chunks)."));
}

TEST_F(NemotronMultilingualTest, LoadsOneFusedDecoderByPriority) {
    Manager manager;
    // With all three fused decoders on disk only the argmax form is loaded. The second folder
    // lacks it, and there the noencproj form wins over the plain decoder_joint.
    manager.loadModels(writeVariant({.others = {"decoder_joint_argmax", "decoder_joint_noencproj", "decoder_joint"}}));
    auto models = manager.models();
    EXPECT_TRUE(models.decoderJointArgmax);
    EXPECT_FALSE(models.decoderJointNoEncProj);
    EXPECT_FALSE(models.decoderJoint);

    // The same manager is used again, so this load must also drop the argmax model that the first
    // one installed.
    manager.loadModels(writeVariant({.others = {"decoder_joint_noencproj", "decoder_joint"}}));
    models = manager.models();
    EXPECT_FALSE(models.decoderJointArgmax);
    EXPECT_TRUE(models.decoderJointNoEncProj);
    EXPECT_FALSE(models.decoderJoint);
    // The prediction options follow the same choice: they exist for the fused decoder that was
    // loaded and are gone for the one it replaced.
    EXPECT_TRUE(manager.predictionOptions().decoderJointNoEncProj);
    EXPECT_FALSE(manager.predictionOptions().decoderJointArgmax);
}

TEST_F(NemotronMultilingualTest, ReloadKeepsNothingOfTheEarlierVariant) {
    Manager manager;
    // A batched width of 4 is used because it differs from the 8 that a manager reports without a
    // batched joint. A width left over from this load would therefore show after the reload.
    manager.loadModels(writeVariant({.stateful = true,
                                     .others = {"decoder_joint", "joint", "joint_noencproj_batched"},
                                     .options = {.batchedK = 4}}));
    EXPECT_EQ(manager.models().jointNoEncProjBatchedK, 4);
    EXPECT_TRUE(log.contains("Smart-spec K = 4 (from joint_noencproj_batched encoder_proj input shape)"));
    EXPECT_TRUE(manager.streamState().encoderState);
    // The default assets are a stateless encoder and the bare decoder, so every optional model and
    // the encoder state of the first load must disappear.
    manager.loadModels(writeVariant());
    const auto models = manager.models();
    EXPECT_FALSE(models.decoderJoint);
    EXPECT_FALSE(models.joint);
    EXPECT_FALSE(models.jointNoEncProjBatched);
    EXPECT_EQ(models.jointNoEncProjBatchedK, 8);
    EXPECT_FALSE(manager.streamState().encoderState);
}

TEST_F(NemotronMultilingualTest, SmartSpeculativeSwitchIsReadAtEachLoad) {
    // The default bare decoder completes the assets that smart speculation needs, which leaves the
    // variable as the only thing that can switch it off.
    const auto folder = writeVariant({.others = {"joint", "joint_noencproj_batched"}});
    // Case does not matter, but the rest of the value must match exactly: "No" disables, while "no
    // " with its trailing space does not. Unlisted words such as "off" and the empty string leave
    // the feature on.
    const std::vector<std::pair<std::string, bool>> cases{{"FALSE", true}, {"No", true},   {"0", true},
                                                          {"off", false},  {"no ", false}, {"", false}};
    for (const auto& [value, disabled] : cases) {
        const Environment::ScopedOverride smart("NORVOX_ENABLE_SMART_SPECULATIVE", value);
        // Lines of earlier cases must go first. For the empty value the text searched for ends at
        // the equals sign, and it would be found inside the line logged for "FALSE".
        log.clear();
        Manager().loadModels(folder);
        EXPECT_EQ(log.contains("Smart-spec: explicitly disabled via NORVOX_ENABLE_SMART_SPECULATIVE=" + value),
                  disabled)
            << value;
        EXPECT_EQ(log.contains("Smart-spec: enabled (default-on; assets present; K=8)"), !disabled) << value;
    }
}

TEST_F(NemotronMultilingualTest, BrokenOptionalBundleFailsTheLoad) {
    // A variant without a joint loads, as other tests show. Once the bundle is there it has to be
    // readable, and damage is not treated as absence.
    const auto folder = writeVariant({.others = {"joint"}});
    testsupport::damageBundle(folder / "joint.mlmodelc", testsupport::BundleDamage::garbageManifest);
    Manager manager;
    EXPECT_ANY_THROW(manager.loadModels(folder));
    // The encoder's own bundle is intact, yet it is not installed: a failed load leaves no partial
    // set of models behind.
    EXPECT_FALSE(manager.models().encoder);
}

TEST_F(NemotronMultilingualTest, ComputeUnitVariablesChooseEachModel) {
    // Only the decoder gets a value. The encoder's variable is explicitly unset and the joint has
    // none set here, so both show the default of CPU and Neural Engine.
    const Environment::ScopedOverride decoder("NORVOX_DECODER_CU", "CPU");
    const Environment::ScopedOverride encoder("NORVOX_ENCODER_CU", std::nullopt);
    Manager manager;
    manager.loadModels(writeVariant({.others = {"joint"}}));
    const auto models = manager.models();
    EXPECT_EQ(models.decoder->configuration().computeUnits(), MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.joint->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
}

TEST_F(NemotronMultilingualTest, PackagesAreCompiledOnceBesideThem) {
    const auto folder = writeVariant({.decoder = false});
    // With the compiled encoder removed, the package written next is the only form left, and the
    // first load has to compile it.
    fs::remove_all(folder / "encoder.mlmodelc");
    nemoml::encoderModel(spec).writePackage(folder, "encoder");
    // Two separate managers load the folder, so the single compile line below must come from the
    // bundle kept on disk and not from something a manager remembers.
    Manager().loadModels(folder);
    Manager().loadModels(folder);
    EXPECT_EQ(log.messagesContaining("Compiling encoder.mlpackage").size(), 1u);
    EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc"));
}

TEST_F(NemotronMultilingualTest, SharedPreloadPicksOneFusedDecoder) {
    const auto set = Manager::preloadShared(writeVariant(
        {.decoder = false, .others = {"decoder_joint_argmax", "decoder_joint_noencproj", "decoder_joint"}}));
    EXPECT_TRUE(set.decoderJointArgmax);
    EXPECT_FALSE(set.decoderJointNoEncProj);
    EXPECT_FALSE(set.decoderJoint);
    // This text is the beginning of the log line for each of the three fused decoders, so a count
    // of one shows that the two lower choices were not even loaded.
    EXPECT_EQ(log.messagesContaining("Loaded shared decoder_joint").size(), 1u);
    EXPECT_TRUE(log.contains("Loaded shared decoder_joint_argmax.mlmodelc"));
    // No configuration was passed in, so these are the settings that preloadShared picks by
    // itself.
    EXPECT_EQ(set.mlConfiguration->computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(set.mlConfiguration->allowLowPrecisionAccumulationOnGPU());
}

TEST_F(NemotronMultilingualTest, SharedPreloadChecksTheDecodePath) {
    // A fused decoder alone is a complete decode path. The second call below has the bare decoder
    // and joint instead, which is also enough but must not log the line about omitted models.
    Manager::preloadShared(writeVariant({.decoder = false, .others = {"decoder_joint"}}));
    EXPECT_TRUE(log.contains("Lean B1 ship: bare decoder/joint omitted; using fused decode path only."));
    log.clear();
    Manager::preloadShared(writeVariant({.others = {"joint"}}));
    EXPECT_FALSE(log.contains("Lean B1 ship"));

    // The default assets hold a bare decoder without a joint, which is half of a path and is
    // refused.
    const auto bareDecoderOnly = writeVariant();
    EXPECT_EQ(errorText([&] { Manager::preloadShared(bareDecoderOnly); }),
              "ASR processing failed: No decode path in " + bareDecoderOnly.string() +
                  ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc.");
    // The fused decoder would be a valid path here, but the batched joint also needs the bare
    // decoder and the bare joint, so its presence turns their absence into an error.
    EXPECT_EQ(errorText([&] {
                  Manager::preloadShared(
                      writeVariant({.decoder = false, .others = {"decoder_joint_argmax", "joint_noencproj_batched"}}));
              }),
              "ASR processing failed: Smart-spec asset joint_noencproj_batched present but bare decoder/joint "
              "missing — K=4 needs both. Either add them or remove the smart-spec asset.");
    const auto noMetadata = writeVariant();
    fs::remove(noMetadata / "metadata.json");
    EXPECT_EQ(errorText([&] { Manager::preloadShared(noMetadata); }),
              "ASR processing failed: metadata.json not found at " + (noMetadata / "metadata.json").string() + ".");
}

TEST_F(NemotronMultilingualTest, BatchedJointVariableMovesOnlyThatModel) {
    const Environment::ScopedOverride batched("NORVOX_JOINT_BATCHED_CU", "CPU_ONLY");
    // A new configuration allows all compute units. The plain joint keeps that value while the
    // batched joint runs on the CPU only, so the override cannot have been written into the shared
    // base, which the set returns as the same object.
    const auto base = std::make_shared<platform::coreml::MLModelConfiguration>();
    const auto set = Manager::preloadShared(writeVariant({.others = {"joint", "joint_noencproj_batched"}}), base);
    EXPECT_EQ(set.jointNoEncProjBatched->configuration().computeUnits(), MLComputeUnits::cpuOnly);
    EXPECT_EQ(set.joint->configuration().computeUnits(), MLComputeUnits::all);
    EXPECT_EQ(set.mlConfiguration, base);
}

TEST_F(NemotronMultilingualTest, ManagersOfOneSetShareOnlyWhatNeverChanges) {
    // The encoder is stateful so that each stream has an encoder state to compare, and the fused
    // decoder is there so that prediction options exist.
    const auto set = Manager::preloadShared(writeVariant({.stateful = true, .others = {"joint", "decoder_joint"}}));
    Manager first;
    Manager second;
    first.loadFromShared(set);
    second.loadFromShared(set);
    EXPECT_EQ(first.models().encoder, second.models().encoder);
    EXPECT_EQ(first.tokenizer(), second.tokenizer());
    EXPECT_EQ(first.mlConfiguration(), set.mlConfiguration);
    const auto a = first.streamState();
    const auto b = second.streamState();
    // From here on the pointers must differ. These arrays and states belong to one stream, and
    // sharing them would let one manager's audio alter the other's transcription.
    EXPECT_NE(a.cacheChannel, b.cacheChannel);
    EXPECT_NE(a.hState, b.hState);
    ASSERT_TRUE(a.encoderState);
    EXPECT_NE(a.encoderState, b.encoderState);
    // Options can carry output arrays that predictions write into, so two managers with the same
    // model still need options of their own.
    EXPECT_NE(first.predictionOptions().decoderJoint, second.predictionOptions().decoderJoint);
    EXPECT_NE(first.stepBuffers().encoderStepBuf, second.stepBuffers().encoderStepBuf);
}

} // namespace
} // namespace nemomltest
