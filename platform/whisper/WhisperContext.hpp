#pragma once

#include "platform/whisper/FullParams.hpp"

#include <span>
#include <string>

namespace platform::whisper {

// One loaded speech-recognition model and the results of its last transcription.
// Destroying it frees the model. Not thread-safe: one thread at a time may use a context.
class WhisperContext {
public:
    virtual ~WhisperContext() = default;

    // Transcribes 16 kHz mono samples (any length; long audio runs in consecutive 30 s
    // windows). Returns 0 on success, or a negative error code; on failure the previous
    // segments are gone. More than 2^31 - 1 samples is an error.
    virtual int full(const FullParams& params, std::span<const float> samples) = 0;

    // Segments of the last successful transcription.
    virtual int segmentCount() const = 0;
    // UTF-8 text of one segment; empty for an index out of range.
    virtual std::string segmentText(int index) const = 0;
    // Code of the language of the last transcription ("en", "ru", ...): the forced one, or
    // the detected one when the language was automatic; empty before the first.
    virtual std::string detectedLanguage() const = 0;
};

} // namespace platform::whisper
