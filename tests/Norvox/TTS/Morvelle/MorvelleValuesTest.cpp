/*
 * Fixes the strings that other code and users depend on: the raw values and folder names of the
 * Morvelle variants, and the full text of its errors.
 */
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/TTS/Morvelle/MorvelleError.hpp"
#include "Norvox/TTS/Morvelle/MorvelleVariant.hpp"

#include <gtest/gtest.h>

using norvox::MorvelleError;
using norvox::MorvelleVariant;

TEST(MorvelleValuesTest, VariantsReadExactlyTheirRawValuesAndNameTheirRepositoryFolders) {
    EXPECT_EQ(norvox::morvelleVariantFromRawValue("int8"), MorvelleVariant::int8);
    EXPECT_EQ(norvox::morvelleVariantFromRawValue("fp32"), MorvelleVariant::fp32);
    // Matching is exact and has no fallback: a different case or an empty string gives no variant,
    // so the caller must handle an empty result.
    EXPECT_FALSE(norvox::morvelleVariantFromRawValue("INT8"));
    EXPECT_FALSE(norvox::morvelleVariantFromRawValue(""));
    EXPECT_EQ(norvox::allMorvelleVariants[0], MorvelleVariant::int8);
    EXPECT_EQ(norvox::allMorvelleVariants[1], MorvelleVariant::fp32);
    // The variant is part of the folder name, so int8 and fp32 files sit side by side in the cache
    // and never overwrite each other.
    EXPECT_EQ(norvox::folderName(norvox::repo(MorvelleVariant::int8)), "morvelle-8m-coreml/int8");
    EXPECT_EQ(norvox::folderName(norvox::repo(MorvelleVariant::fp32)), "morvelle-8m-coreml/fp32");
    EXPECT_EQ(norvox::subdirectory(MorvelleVariant::fp32), "fp32");
}

TEST(MorvelleValuesTest, ErrorTextsCarryTheirPayloads) {
    // The predicted count comes first and the limit second; both are plain numbers, so swapping
    // them would compile and only spoil the message.
    EXPECT_STREQ(MorvelleError::durationOverflow(4500, 4000).what(),
                 "Predicted duration 4500 frames exceeds the model limit (4000); shorten the input.");
    EXPECT_STREQ(MorvelleError::unsupportedComputeUnits("cpuAndGPU").what(),
                 "Morvelle does not support compute units cpuAndGPU: the LSTMs abort on the GPU. "
                 "Use .cpuOnly or .cpuAndNeuralEngine.");
    EXPECT_STREQ(MorvelleError::corruptedModel("MorvelleText.mlmodelc", "bad").what(),
                 "Morvelle model MorvelleText.mlmodelc failed to load: bad");
    EXPECT_STREQ(MorvelleError::notInitialized().what(),
                 "Morvelle backend is not initialized; call initialize() first.");
    EXPECT_EQ(MorvelleError::predictionFailed("x").errorCase(), MorvelleError::Case::predictionFailed);
}
