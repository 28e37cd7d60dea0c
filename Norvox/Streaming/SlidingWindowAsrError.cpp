/*
 * Builds the recognizer's error values through one factory per case, so a case and its message
 * text stay paired. Three of the factories take a caught exception, add its description to the
 * message and keep the pointer, so a handler can still rethrow the cause; the other four leave the
 * pointer null.
 */
#include "Norvox/Streaming/SlidingWindowAsrError.hpp"

namespace norvox {

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    return {Case::streamAlreadyExists, "A stream already exists for source: " + std::string(name(source))};
}

// The cause is used twice: described in the message for logs, and stored so that its original type
// stays reachable through underlying().
SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(const std::exception_ptr& underlying) {
    return {Case::audioBufferProcessingFailed, "Audio buffer processing failed: " + platform::describe(underlying),
            underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(const std::exception_ptr& underlying) {
    return {Case::audioConversionFailed, "Audio conversion failed: " + platform::describe(underlying), underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(const std::exception_ptr& underlying) {
    return {Case::modelProcessingFailed, "Model processing failed: " + platform::describe(underlying), underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(const std::string& message) {
    return {Case::invalidConfiguration, "Invalid configuration: " + message};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
    return {Case::modelsNotLoaded, "ASR models have not been loaded"};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
    return {Case::bufferOverflow, "Audio buffer overflow occurred"};
}

} // namespace norvox
