/*
 * Pins down the exact wording and kind of the LuxTTS errors, and the relations between constants
 * that are stored separately but depend on one another. Neither test loads a model or touches a
 * file. Other tests compare full messages, so a change of wording here shows up there as well.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsConstants.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"

#include <gtest/gtest.h>

using norvox::LuxTtsError;

TEST(LuxTtsError, DescriptionsJoinTheirPiecesExactly) {
    // A row pairs an error made by its factory function with the kind and the full text expected
    // of it, so a factory that sets the wrong kind is caught even when its text is right.
    struct Case {
        LuxTtsError error;
        LuxTtsError::Case expectedCase;
        std::string description;
    };
    const std::vector<Case> table{
        {LuxTtsError::degenerateDuration(90, 100), LuxTtsError::Case::degenerateDuration,
         "LuxTTS duration estimate is degenerate: features length 90 < token count 100 yields < 1 frame per token, "
         "which would collapse every frame onto the pad slot (prompt too short or too many tokens)"},
        {LuxTtsError::inferenceFailed("continuation prompt resample", "x"), LuxTtsError::Case::inferenceFailed,
         "LuxTTS inference failed at continuation prompt resample: x"},
        {LuxTtsError::corruptedModel("gpu/FmDecoder.mlmodelc", "bad weights"), LuxTtsError::Case::corruptedModel,
         "LuxTTS model gpu/FmDecoder.mlmodelc failed to load: bad weights"},
        {LuxTtsError::tokenizerFailed(""), LuxTtsError::Case::tokenizerFailed, "LuxTTS tokenizer failure: "},
        {LuxTtsError::downloadFailed("offline"), LuxTtsError::Case::downloadFailed,
         "LuxTTS model download failed: offline"},
        {LuxTtsError::modelFileNotFound("tokens.txt"), LuxTtsError::Case::modelFileNotFound,
         "LuxTTS model file not found: tokens.txt"},
        {LuxTtsError::invalidPromptAudio("silent"), LuxTtsError::Case::invalidPromptAudio,
         "LuxTTS prompt audio invalid: silent"},
        {LuxTtsError::inputTooLong("F 1025"), LuxTtsError::Case::inputTooLong,
         "LuxTTS input exceeds the fixed CoreML shape bucket: F 1025"},
        {LuxTtsError::notInitialized(), LuxTtsError::Case::notInitialized,
         "LuxTTS is not initialized. Call initialize() first."},
    };
    for (const auto& c : table) {
        // The description is a std::string, so the comparison is by content and not by pointer.
        EXPECT_EQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.errorCase(), c.expectedCase);
    }
}

TEST(LuxTtsConstants, DerivedValuesAgree) {
    namespace constants = norvox::LuxTtsConstants;
    // With 24,000 samples a second, the 120,000 samples that condition the model are 5 seconds.
    EXPECT_EQ(constants::maxPromptSamples, constants::maxPromptSeconds * constants::melSampleRate);
    // 1440 samples at 48 kHz are 0.03 seconds. The cast cuts off any fraction, so a product
    // slightly under 1440 would fail here.
    EXPECT_EQ(static_cast<int>(constants::outputSampleRate * constants::continuationCrossfadeSeconds), 1440);
    // The hop grows with the sample rate: 48000 / 24000 = 2, and 2 * 256 = 512 output samples a
    // frame.
    EXPECT_EQ(constants::outputSampleRate / constants::melSampleRate * constants::hopLength, constants::hop48k);
}
