/*
 * Pins the wording PocketTTSError builds around its carried text, and shows that the error can be
 * caught as the shared norvox::TTSError with its case and text intact.
 */
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"

#include <gtest/gtest.h>

using norvox::PocketTTSError;

TEST(PocketTTSError, DescriptionsWrapTheCarriedText) {
    struct Case {
        PocketTTSError error;
        const char* description;
    };
    // The carried text goes in unchanged: an empty one leaves the prefix with its trailing space,
    // and a whole phrase ends up inside the "Model ... not found" frame.
    const Case table[] = {
        {PocketTTSError::modelNotFound("x"), "Model x not found"},
        {PocketTTSError::processingFailed(""), "Processing failed: "},
        {PocketTTSError::downloadFailed("offline"), "Download failed: offline"},
        {PocketTTSError::corruptedModel("mimi"), "Model mimi is corrupted"},
        {PocketTTSError::modelNotFound("PocketTTS cond_step model not loaded"),
         "Model PocketTTS cond_step model not loaded not found"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.error.localizedDescription(), row.description);
    }
}

TEST(PocketTTSError, IsCaughtAsTheSharedSynthesisError) {
    try {
        throw PocketTTSError::processingFailed("empty text");
    } catch (const norvox::TTSError& error) {
        EXPECT_EQ(error.errorCase(), norvox::TTSError::Case::processingFailed);
        EXPECT_EQ(error.text(), "empty text");
    }
}
