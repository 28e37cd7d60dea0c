#pragma once

#include "platform/core/PlatformError.hpp"

#include <string>

namespace platform::audio {

// Error domain of the audio layer: files that cannot be read, formats that cannot be made,
// conversions that fail. Missing files keep the POSIX domain so callers can tell absence.
inline constexpr const char* audioErrorDomain = "PlatformAudioErrorDomain";

enum class AudioErrorCode : int {
    unsupportedFile = 1, // not an audio file the reader understands
    invalidFormat = 2,   // the file or buffer describes no usable PCM format
    readFailed = 3,      // decoding stopped before the end of the data
    formatMismatch = 4,  // a buffer does not have the format the operation needs
    conversionFailed = 5 // the sample-rate converter reported an error
};

PlatformError audioError(AudioErrorCode code, const std::string& description, const std::string& path = {});

} // namespace platform::audio
