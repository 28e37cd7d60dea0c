#pragma once

#include "Norvox/Foundation/Audio/AudioSource.hpp"
#include "platform/core/LocalizedError.hpp"

#include <exception>
#include <string>

namespace norvox {

// The errors of the sliding-window recognizer and its session; what() is each case's
// description. An immutable value that may cross threads.
class SlidingWindowAsrError : public platform::LocalizedError {
public:
    enum class Case {
        streamAlreadyExists,         // "A stream already exists for source: " + the source
        audioBufferProcessingFailed, // "Audio buffer processing failed: " + the underlying description
        audioConversionFailed,       // "Audio conversion failed: " + the underlying description
        modelProcessingFailed,       // "Model processing failed: " + the underlying description
        invalidConfiguration,        // "Invalid configuration: " + the message
        modelsNotLoaded,             // "ASR models have not been loaded"
        bufferOverflow,              // "Audio buffer overflow occurred"
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(const std::exception_ptr& underlying);
    static SlidingWindowAsrError audioConversionFailed(const std::exception_ptr& underlying);
    static SlidingWindowAsrError modelProcessingFailed(const std::exception_ptr& underlying);
    static SlidingWindowAsrError invalidConfiguration(const std::string& message);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    Case errorCase() const { return case_; }
    // The wrapped error of the three failure cases; null otherwise.
    const std::exception_ptr& underlying() const { return underlying_; }

private:
    SlidingWindowAsrError(Case errorCase, const std::string& description, std::exception_ptr underlying = nullptr)
        : LocalizedError(description), case_(errorCase), underlying_(std::move(underlying)) {}

    Case case_;
    std::exception_ptr underlying_;
};

} // namespace norvox
