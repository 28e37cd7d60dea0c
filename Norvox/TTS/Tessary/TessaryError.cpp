/*
 * Builds the Tessary errors through named factories that share one constructor. Each factory
 * composes the full message for the base class and also passes on the bare details, so callers
 * need not parse the message to get them.
 */
#include "Norvox/TTS/Tessary/TessaryError.hpp"

namespace norvox {

// `text` and `underlying` are both strings, so swapping them would still compile; the factories
// rely on this order.
TessaryError::TessaryError(Case errorCase, const std::string& description, std::string text, std::string underlying,
                           std::int64_t frames, std::int64_t maxFrames)
    : LocalizedError(description), case_(errorCase), text_(std::move(text)), underlying_(std::move(underlying)),
      frames_(frames), maxFrames_(maxFrames) {}

TessaryError TessaryError::downloadFailed(const std::string& text) {
    return {Case::downloadFailed, "Tessary model download failed: " + text, text};
}
TessaryError TessaryError::modelFileNotFound(const std::string& name) {
    return {Case::modelFileNotFound, "Tessary model file not found: " + name, name};
}
// The model name goes into the text slot and the cause into the underlying one.
TessaryError TessaryError::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Case::corruptedModel, "Tessary model " + name + " failed to load: " + underlying, name, underlying};
}
TessaryError TessaryError::phonemizationFailed(const std::string& text) {
    return {Case::phonemizationFailed, "Tessary phonemization failed: " + text, text};
}
TessaryError TessaryError::inputProcessingFailed(const std::string& text) {
    return {Case::inputProcessingFailed, "Tessary input processing failed: " + text, text};
}
// Compares nothing itself; the caller decides that the limit is passed. The two empty braces fill
// the string slots so that the numbers reach `frames` and `maxFrames`, for instance 2100 and 2048.
TessaryError TessaryError::durationOverflow(std::int64_t frames, std::int64_t maxFrames) {
    return {Case::durationOverflow,
            "Predicted duration " + std::to_string(frames) + " frames exceeds the largest bucket (" +
                std::to_string(maxFrames) + "); shorten the input chunk.",
            {},
            {},
            frames,
            maxFrames};
}
TessaryError TessaryError::predictionFailed(const std::string& text) {
    return {Case::predictionFailed, "Tessary CoreML prediction failed: " + text, text};
}
TessaryError TessaryError::notInitialized() {
    return {Case::notInitialized, "Tessary backend is not initialized; call initialize() first.", {}};
}

} // namespace norvox
