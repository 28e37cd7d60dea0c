#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Hub/ModelNames+Diarization.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"

#include "Norvox/Diarization/SortformerConfig.hpp"
#include "platform/core/Environment.hpp"

#include <gtest/gtest.h>

namespace MN = norvox::ModelNames;
using norvox::Repo;
using Set = MN::NameSet;

TEST(ModelNamesTest, RequiredSetsPerRepositoryAndVariant) {
    struct Case {
        Repo repo;
        std::optional<std::string_view> variant;
        Set expected;
    };
    const Set parakeetV3Base{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
    auto with = [](Set set, std::initializer_list<std::string> extra) {
        set.insert(extra);
        return set;
    };
    const Case cases[] = {
        {Repo::parakeetV3, "int8-v2", with(parakeetV3Base, {"Encoder_v2.mlmodelc"})},
        {Repo::parakeetV3, "int4", with(parakeetV3Base, {"EncoderInt4.mlmodelc"})},
        {Repo::parakeetV3, "fp16", with(parakeetV3Base, {"Encoder.mlmodelc"})},
        {Repo::parakeetV3, std::nullopt, with(parakeetV3Base, {"Encoder.mlmodelc"})},
        {Repo::canary1bV2,
         std::nullopt,
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc",
          "vocab.json"}},
        {Repo::canary1bV2,
         "fp16",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "vocab.json"}},
        {Repo::parakeetUnified,
         "offline",
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json", "parakeet_unified_encoder_int8.mlmodelc"}},
        {Repo::parakeetUnified,
         "offline-fp16",
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json", "parakeet_unified_encoder.mlmodelc"}},
        {Repo::parakeetUnified,
         "streaming-fp16",
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json"}},
        {Repo::diarizer,
         "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::localVqe, "v1.2-256ms", {"localvqe-v1.2-1.3M-256ms.mlmodelc"}},
        {Repo::localVqe,
         "v1.2",
         {"localvqe-v1.3-4.8M-16ms.mlmodelc", "localvqe-v1.3-4.8M-256ms.mlmodelc", "localvqe-v1.2-1.3M-16ms.mlmodelc",
          "localvqe-v1.2-1.3M-256ms.mlmodelc"}},
        {Repo::lseendAmi, "300ms/ls_eend_ami_300ms", {"300ms/ls_eend_ami_300ms.mlmodelc"}},
        {Repo::sortformer, "v3/fp16/x.mlmodelc", {"v3/fp16/x.mlmodelc"}},
        {Repo::nemotron3Diarization, std::nullopt, {"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}},
        {Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::parakeetTdtCtc110m, "x", {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::vad, "anything", {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        {Repo::chatterboxNano,
         "extended",
         {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"}},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MN::getRequiredModelNames(c.repo, c.variant), c.expected)
            << norvox::rawValue(c.repo) << " " << c.variant.value_or("<none>");
    }
    EXPECT_EQ(MN::getRequiredModelNames(Repo::styletts2, "t100"), MN::StyleTTS2::requiredModels());
    EXPECT_EQ(MN::getRequiredModelNames(Repo::styletts2, "all").size(), 14u);
    EXPECT_EQ(MN::getRequiredModelNames(Repo::lseendDihard3).size(), 20u);
    EXPECT_EQ(MN::getRequiredModelNames(Repo::sortformer).size(), 7u);
    EXPECT_EQ(MN::getRequiredModelNames(Repo::tessaryNano).size(), 9u);
    EXPECT_EQ(MN::getRequiredModelNames(Repo::kokoroAneZh).size(), 10u);
    EXPECT_EQ(MN::getRequiredModelNames(Repo::chatterbox, "x"), MN::Chatterbox::requiredModels());
    for (Repo repo : norvox::allRepos)
        EXPECT_FALSE(MN::getRequiredModelNames(repo).empty()) << norvox::rawValue(repo);
}

TEST(ModelNamesTest, FileNameBuilders) {
    using MN::Sortformer::ModelPrecision;
    using MN::Sortformer::Variant;
    EXPECT_EQ(MN::ParakeetUnified::streamingEncoderFile(norvox::UnifiedEncoderPrecision::int8, "70_13_13"),
              MN::ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(MN::Sortformer::fileName(Variant::fastV2_1, ModelPrecision::palettized),
              "v3/palettized/Sortformer_v2.1.mlmodelc");
    EXPECT_EQ(MN::Sortformer::offlineBundle(ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(MN::Sortformer::modelPrecisionFromRawValue("palettized"), ModelPrecision::palettized);
    EXPECT_FALSE(MN::Sortformer::modelPrecisionFromRawValue("FP16"));
    EXPECT_EQ(MN::LSEEND::fileName(MN::LSEEND::Variant::dihard2, MN::LSEEND::StepSize::step300ms),
              "300ms/ls_eend_dih2_300ms.mlmodelc");
    EXPECT_EQ(MN::LSEEND::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    EXPECT_EQ(MN::LSEEND::stepSizeFromRawValue(5), MN::LSEEND::StepSize::step500ms);
    EXPECT_FALSE(MN::LSEEND::stepSizeFromRawValue(0));
    EXPECT_FALSE(MN::LSEEND::stepSizeFromRawValue(6));
    EXPECT_EQ(*MN::LSEEND::requiredModels().begin(), "100ms/ls_eend_ami_100ms.mlmodelc");
    EXPECT_EQ(*MN::LSEEND::requiredModels().rbegin(), "500ms/ls_eend_dih3_500ms.mlmodelc");
    EXPECT_EQ(MN::LocalVQE::variantKey(norvox::LocalVqeVariant::v13, norvox::LocalVqeChunk::realtime16ms), "v1.3-16ms");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFileFor("fp16", 256),
              "VectorEstimatorVariants/VectorEstimator_L256_fp16.mlmodelc");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFileFor(std::nullopt, std::nullopt), "VectorEstimator.mlmodelc");
    EXPECT_EQ(MN::Tessary::synthesizerFile(384), "synthesizer_f384.mlmodelc");
    EXPECT_TRUE(MN::StyleTTS2::bucketModels(100).empty());
    EXPECT_EQ(MN::StyleTTS2::bucketModels(128).size(), 2u);
}

TEST(ModelNamesTest, SpeechSynthesisVariants) {
    using norvox::PocketTtsModelPlacement;
    using norvox::PocketTtsPrecision;
    auto gpu = MN::PocketTTS::requiredModels(PocketTtsPrecision::int8);
    EXPECT_TRUE(gpu.contains("flowlm_stepv2.mlmodelc"));
    auto ane = MN::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane);
    EXPECT_TRUE(ane.contains("flowlm_step_ane.mlmodelc"));
    EXPECT_FALSE(ane.contains("flowlm_stepv2.mlmodelc"));
    EXPECT_EQ(MN::PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState).size(), 3u);

    auto dyn = MN::Supertonic3::requiredFiles("dyn-int8");
    EXPECT_EQ(dyn.size(), 6u);
    EXPECT_TRUE(dyn.contains("VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"));
    EXPECT_TRUE(MN::Supertonic3::requiredFiles("dyn-").contains("VectorEstimatorVariants/VectorEstimator_.mlmodelc"));
    EXPECT_EQ(MN::Supertonic3::requiredFiles("ane-fp16").size(), 8u);
    EXPECT_TRUE(MN::Supertonic3::requiredFiles(std::nullopt).contains("VectorEstimator.mlmodelc"));

    auto standard = MN::ChatterboxNano::requiredModels(norvox::ChatterboxNanoOutputCapacity::standard);
    auto extended = MN::ChatterboxNano::requiredModels(norvox::ChatterboxNanoOutputCapacity::extended);
    EXPECT_TRUE(standard.contains(std::string(MN::ChatterboxNano::prefillFile)));
    EXPECT_TRUE(extended.contains(std::string(MN::ChatterboxNano::prefillFile)));
    EXPECT_NE(standard, extended);
}

TEST(ModelNamesTest, LuxTtsVariantComesFromTheEnvironmentAtEachUse) {
    {
        platform::Environment::ScopedOverride variant("NORVOX_LUXTTS_VARIANT", " ANE\n");
        EXPECT_TRUE(MN::getRequiredModelNames(Repo::luxtts).contains("ane/TextEncoder.mlmodelc"));
        EXPECT_TRUE(MN::LuxTts::requiredFiles("gpu").contains("gpu/FmDecoder.mlmodelc"));
    }
    platform::Environment::ScopedOverride other("NORVOX_LUXTTS_VARIANT", "tpu");
    EXPECT_TRUE(MN::getRequiredModelNames(Repo::luxtts).contains("gpu/TextEncoder.mlmodelc"));
    EXPECT_EQ(MN::getRequiredModelNames(Repo::luxtts).size(), 6u);
}
