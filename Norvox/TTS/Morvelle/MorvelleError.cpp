/*
 * Each factory pairs its case with a complete sentence built from its arguments, and the
 * constructor hands the sentence to LocalizedError and keeps the case. Callers supply only the
 * varying part, since the prefix is added here.
 */
#include "Norvox/TTS/Morvelle/MorvelleError.hpp"

namespace norvox {

MorvelleError::MorvelleError(Case errorCase, const std::string& description)
    : LocalizedError(description), case_(errorCase) {}

MorvelleError MorvelleError::downloadFailed(const std::string& message) {
    // The braced return needs a constructor that is not explicit; marking it explicit would stop
    // every factory here from compiling.
    return {Case::downloadFailed, "Morvelle model download failed: " + message};
}

MorvelleError MorvelleError::modelFileNotFound(const std::string& name) {
    return {Case::modelFileNotFound, "Morvelle model file not found: " + name};
}

MorvelleError MorvelleError::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Case::corruptedModel, "Morvelle model " + name + " failed to load: " + underlying};
}

MorvelleError MorvelleError::unsupportedComputeUnits(const std::string& name) {
    return {Case::unsupportedComputeUnits, "Morvelle does not support compute units " + name +
                                               ": the LSTMs abort on the GPU. Use .cpuOnly or .cpuAndNeuralEngine."};
}

MorvelleError MorvelleError::inputProcessingFailed(const std::string& message) {
    return {Case::inputProcessingFailed, "Morvelle input processing failed: " + message};
}

// For 4200 frames and a limit of 4000 the text gives both numbers. `frames` may also be the
// largest 64-bit value, which frameCounts passes when the real total does not fit an integer.
MorvelleError MorvelleError::durationOverflow(std::int64_t frames, std::int64_t maxFrames) {
    return {Case::durationOverflow, "Predicted duration " + std::to_string(frames) +
                                        " frames exceeds the model limit (" + std::to_string(maxFrames) +
                                        "); shorten the input."};
}

MorvelleError MorvelleError::predictionFailed(const std::string& message) {
    return {Case::predictionFailed, "Morvelle CoreML prediction failed: " + message};
}

MorvelleError MorvelleError::notInitialized() {
    return {Case::notInitialized, "Morvelle backend is not initialized; call initialize() first."};
}

} // namespace norvox
