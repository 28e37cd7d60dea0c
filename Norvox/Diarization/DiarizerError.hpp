#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// Failures of the diarization code and of the aligned-memory helpers it uses.
class DiarizerError : public platform::LocalizedError {
public:
    enum class Case {
        processingFailed, // with a message
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    // A case without payload (processingFailed takes its message through processingFailed()).
    explicit DiarizerError(Case errorCase);
    static DiarizerError processingFailed(std::string message);

    Case errorCase() const { return case_; }
    // The payload of processingFailed; empty for the other cases.
    const std::string& message() const { return message_; }

    friend bool operator==(const DiarizerError& a, const DiarizerError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    DiarizerError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

} // namespace norvox
