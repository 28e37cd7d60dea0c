#pragma once

#include "Norvox/Foundation/Audio/AudioValidationResult.hpp"

#include <span>

namespace norvox {

// Checks before diarization that audio is long and loud enough and that a speaker embedding is
// usable. No state; any thread may call it.
struct AudioValidation {
    // The samples are taken to be at 16,000 Hz: at least one second, RMS at least 0.01.
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    // Non-empty, all finite, L2 norm above 0.1.
    bool validateEmbedding(std::span<const float> embedding) const;
};

} // namespace norvox
