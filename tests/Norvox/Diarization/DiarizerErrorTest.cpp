/*
 * Pins the exact text that DiarizerError gives through what(), so a reworded description fails
 * here. A table covers the cases with a fixed text, and the processingFailed factory is checked
 * apart because its text is built from a message given by the caller.
 */
#include "Norvox/Diarization/DiarizerError.hpp"

#include <gtest/gtest.h>

using norvox::DiarizerError;

TEST(DiarizerError, DescriptionsPerCase) {
    using Case = DiarizerError::Case;
    struct Row {
        Case errorCase;
        const char* text;
    };
    for (auto [errorCase, text] : {
             Row{Case::notInitialized, "Diarization system not initialized. Call initialize() first."},
             Row{Case::modelDownloadFailed, "Failed to download required models."},
             Row{Case::modelCompilationFailed, "Failed to compile CoreML models."},
             Row{Case::embeddingExtractionFailed, "Failed to extract speaker embedding from audio."},
             Row{Case::invalidAudioData, "Invalid audio data provided."},
             Row{Case::memoryAllocationFailed, "Failed to allocate ANE-aligned memory."},
             Row{Case::invalidArrayBounds, "Array bounds exceeded for zero-copy view."},
         }) {
        DiarizerError error(errorCase);
        EXPECT_STREQ(error.what(), text);
        EXPECT_EQ(error.errorCase(), errorCase);
    }
    // The message stands behind a prefix in what() and bare in message(). Equality takes it into
    // account, so two processingFailed errors with different messages differ.
    auto failed = DiarizerError::processingFailed("chunk 3 empty");
    EXPECT_STREQ(failed.what(), "Processing failed: chunk 3 empty");
    EXPECT_EQ(failed.message(), "chunk 3 empty");
    EXPECT_EQ(failed, DiarizerError::processingFailed("chunk 3 empty"));
    EXPECT_FALSE(failed == DiarizerError::processingFailed("other"));
}
