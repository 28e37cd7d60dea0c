/*
 * Builds the text of a recognizer error once, at construction, and stores it in the base class
 * beside the parts it was made from. The factories fill only the fields their case uses; the
 * constructor passes all of them to a helper that picks what the case prints. Cases without
 * details print a fixed sentence.
 */
#include "Norvox/ASR/Common/ASRError.hpp"

namespace norvox {
namespace {

std::string underlyingDescription(const std::exception_ptr& underlying) {
    // A null pointer gives an empty text, so the message then ends right after its colon and
    // space.
    return underlying ? platform::describe(underlying) : std::string();
}

std::string describe(ASRError::Case errorCase, const std::string& message, const std::filesystem::path& url,
                     const std::exception_ptr& underlying) {
    using Case = ASRError::Case;
    switch (errorCase) {
    case Case::processingFailed: return "ASR processing failed: " + message;
    case Case::unsupportedPlatform: return message;
    case Case::streamingConversionFailed:
        return "Streaming audio conversion failed: " + underlyingDescription(underlying);
    case Case::fileAccessFailed:
        return "Failed to access audio file at " + url.string() + ": " + underlyingDescription(underlying);
    case Case::encoderInstantiationFailed: return "Encoder ANE program failed to instantiate: " + message;
    case Case::notInitialized: return "AsrManager not initialized. Call initialize() first.";
    case Case::invalidAudioData: return "Invalid audio data provided. Must be at least 300ms of 16kHz audio.";
    case Case::modelLoadFailed: return "Failed to load Parakeet CoreML models.";
    case Case::modelCompilationFailed: return "CoreML model compilation failed after recovery attempts.";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return {};
}

} // namespace

// The base class is initialised before the members, so describe still reads the arguments intact;
// only afterwards are they moved into the fields.
ASRError::ASRError(Case errorCase, std::string message, std::filesystem::path url, std::exception_ptr underlying)
    : LocalizedError(describe(errorCase, message, url, underlying)), case_(errorCase), message_(std::move(message)),
      url_(std::move(url)), underlying_(std::move(underlying)) {}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    return {Case::streamingConversionFailed, {}, {}, std::move(underlying)};
}

ASRError ASRError::fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying) {
    return {Case::fileAccessFailed, {}, std::move(url), std::move(underlying)};
}

} // namespace norvox
