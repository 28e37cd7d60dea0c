#pragma once

#include "platform/core/LocalizedError.hpp"

#include <string>

namespace norvox {

// Failures of the whole-file diarization pipeline; what() is the case's prefix followed by its
// message ("No speech detected in audio" has none). An immutable value that may cross threads.
class OfflineDiarizationError : public platform::LocalizedError {
public:
    enum class Case {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected
    };

    static OfflineDiarizationError modelNotLoaded(std::string message);
    static OfflineDiarizationError invalidConfiguration(std::string message);
    static OfflineDiarizationError invalidBatchSize(std::string message);
    static OfflineDiarizationError processingFailed(std::string message);
    static OfflineDiarizationError exportFailed(std::string message);
    static OfflineDiarizationError noSpeechDetected();

    Case errorCase() const { return case_; }
    // The payload; empty for noSpeechDetected.
    const std::string& message() const { return message_; }

private:
    OfflineDiarizationError(Case errorCase, std::string message);

    Case case_;
    std::string message_;
};

} // namespace norvox
