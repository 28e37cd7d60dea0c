/*
 * Builds AudioConverterError values and their messages. The factories pick a case and pass its
 * extra data to the private constructor, which has describe() compose the text from that data
 * before handing it to LocalizedError.
 */
#include "Norvox/Foundation/Audio/AudioConverterError.hpp"

#include <string>

namespace norvox {
namespace {

std::string describe(AudioConverterError::Case errorCase, const std::exception_ptr& underlying, std::int32_t status) {
    using Case = AudioConverterError::Case;
    switch (errorCase) {
    case Case::conversionFailed:
        // Only this case looks at the underlying exception, whose own description is added after
        // the prefix.
        return "Audio conversion failed: " + (underlying ? platform::describe(underlying) : "Unknown error");
    case Case::sampleBufferCopyFailed:
        return "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")";
    case Case::failedToCreateConverter: return "Failed to create audio converter";
    case Case::failedToCreateBuffer: return "Failed to create conversion buffer";
    case Case::sampleBufferFormatMissing: return "Sample buffer is missing a valid audio format description.";
    case Case::failedToCreateSourceFormat:
        return "Failed to create a source audio format description for CMSampleBuffer.";
    }
    // Reached only by a value outside the enumeration, since each named case returns above.
    return {};
}

} // namespace

// The base class is initialised before the members, so describe() reads `underlying` while it is
// still intact and the move into underlying_ comes afterwards. It has to use the parameters, as
// the members do not exist yet.
AudioConverterError::AudioConverterError(Case errorCase, std::exception_ptr underlying, std::int32_t status)
    : LocalizedError(describe(errorCase, underlying, status)), case_(errorCase), underlying_(std::move(underlying)),
      status_(status) {}

AudioConverterError AudioConverterError::conversionFailed(std::exception_ptr underlying) {
    return {Case::conversionFailed, std::move(underlying)};
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    return {Case::sampleBufferCopyFailed, nullptr, status};
}

} // namespace norvox
