/*
 * Measures a buffer's length and RMS level, and an embedding's L2 norm, against fixed minimums;
 * audio problems are gathered as texts rather than stopping at the first.
 */
#include "Norvox/Foundation/Audio/AudioValidation.hpp"

#include <cmath>

namespace norvox {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    AudioValidationResult result;
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    if (result.durationSeconds < 1) result.issues.emplace_back("Audio too short (minimum 1 second)");
    // An empty buffer collects three issues, since its RMS is set to 0 below instead of dividing
    // by zero.
    if (samples.empty()) result.issues.emplace_back("No audio data");
    float sumOfSquares = 0;
    for (float x : samples)
        sumOfSquares += x * x;
    const float rms = samples.empty() ? 0.0f : std::sqrt(sumOfSquares / static_cast<float>(samples.size()));
    if (rms < 0.01f) {
        result.issues.emplace_back("Audio too quiet or silent");
        result.isValid = false;
    } else {
        result.isValid = result.issues.empty();
    }
    return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
    if (embedding.empty()) return false;
    float sumOfSquares = 0;
    for (float x : embedding) {
        // Checked per element because an infinite value would otherwise pass the norm test.
        if (!std::isfinite(x)) return false;
        sumOfSquares += x * x;
    }
    return std::sqrt(sumOfSquares) > 0.1f;
}

} // namespace norvox
