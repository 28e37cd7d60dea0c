/*
 * Builds the errors of the LuxTTS engine: each factory fixes a case and composes a readable
 * sentence, around the caller's details where it takes any. The constructor hands that sentence to
 * the base class and keeps the case beside it, so a handler can branch on the case and still show
 * the text.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"

namespace norvox {

// Must stay non-explicit: the factories return braced pairs, and copy-list-initialization rejects
// an explicit constructor.
LuxTtsError::LuxTtsError(Case errorCase, const std::string& description)
    : LocalizedError(description), case_(errorCase) {}

LuxTtsError LuxTtsError::downloadFailed(const std::string& message) {
    return {Case::downloadFailed, "LuxTTS model download failed: " + message};
}

LuxTtsError LuxTtsError::modelFileNotFound(const std::string& name) {
    return {Case::modelFileNotFound, "LuxTTS model file not found: " + name};
}

LuxTtsError LuxTtsError::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Case::corruptedModel, "LuxTTS model " + name + " failed to load: " + underlying};
}

LuxTtsError LuxTtsError::tokenizerFailed(const std::string& message) {
    return {Case::tokenizerFailed, "LuxTTS tokenizer failure: " + message};
}

LuxTtsError LuxTtsError::invalidPromptAudio(const std::string& message) {
    return {Case::invalidPromptAudio, "LuxTTS prompt audio invalid: " + message};
}

LuxTtsError LuxTtsError::inputTooLong(const std::string& message) {
    return {Case::inputTooLong, "LuxTTS input exceeds the fixed CoreML shape bucket: " + message};
}

// Does no comparison itself; the caller must have found fewer feature frames than tokens, or the
// text would be untrue. 40 and 50 give "features length 40 < token count 50".
LuxTtsError LuxTtsError::degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount) {
    return {Case::degenerateDuration, "LuxTTS duration estimate is degenerate: features length " +
                                          std::to_string(featuresLength) + " < token count " +
                                          std::to_string(tokensCount) +
                                          " yields < 1 frame per token, which would collapse every frame onto the "
                                          "pad slot (prompt too short or too many tokens)"};
}

LuxTtsError LuxTtsError::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Case::inferenceFailed, "LuxTTS inference failed at " + stage + ": " + underlying};
}

LuxTtsError LuxTtsError::notInitialized() {
    return {Case::notInitialized, "LuxTTS is not initialized. Call initialize() first."};
}

} // namespace norvox
