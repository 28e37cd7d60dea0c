/*
 * Builds each error together with its finished description. The factories choose the case and its
 * payload, the private constructor has describe() render the text, and the base class receives it.
 * Text cases leave both counts at 0, while the two counting cases leave the message empty.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"

#include "Norvox/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "platform/core/DecimalText.hpp"

namespace norvox {
namespace {

// Twenty-five speech tokens make one second of audio.
std::string secondsOfTokens(int tokens) { return platform::decimalText(static_cast<double>(tokens) / 25.0, 1); }

// What `message` holds depends on the case: for unsupportedLanguage it is the bare language code,
// which is quoted inside a longer sentence, and for the other text cases it is a detail appended
// to a fixed prefix. The counting cases ignore it.
std::string describe(ChatterboxError::Case errorCase, const std::string& message, int tokens, int max) {
    using Case = ChatterboxError::Case;
    switch (errorCase) {
    case Case::downloadFailed: return "Chatterbox download failed: " + message;
    case Case::modelNotFound: return "Chatterbox model not found: " + message;
    case Case::malformedAsset: return "Chatterbox asset is malformed: " + message;
    case Case::unsupportedLanguage:
        return "Chatterbox language '" + message +
               "' is not supported by the grapheme frontend yet (needs language-specific text preprocessing). "
               "Supported: " +
               ChatterboxConstants::supportedLanguageList();
    case Case::textTooLong:
        return "Text tokenizes to " + std::to_string(tokens) + " BPE tokens but the usable budget is " +
               std::to_string(max) + " (the prefill window minus the voice's conditioning); split the text";
    case Case::generationTooLong:
        // The seconds are worked out from the budget, not from the tokens generated: a budget of
        // 250 tokens reads as 10 seconds.
        return "Generated " + std::to_string(tokens) + " speech tokens but the usable budget is " +
               std::to_string(max) + " \u2248 " + secondsOfTokens(max) +
               " s of audio (the flow bucket minus the voice's prompt tokens); split the text or load "
               "ChatterboxNanoOutputCapacity.extended (Nano only)";
    case Case::processingFailed: return "Chatterbox synthesis failed: " + message;
    }
    // Reached only by a value that is no enumerator; without a default label, compilers can warn
    // when a new case is not handled above.
    return message;
}

} // namespace

// The base class is initialised before the members, so describe() reads `message` before it is
// moved into message_.
ChatterboxError::ChatterboxError(Case errorCase, std::string message, int tokens, int max)
    : LocalizedError(describe(errorCase, message, tokens, max)), case_(errorCase), message_(std::move(message)),
      tokens_(tokens), max_(max) {}

// The braced return needs a constructor that is not explicit; marking it explicit would break this
// and the other factories.
ChatterboxError ChatterboxError::downloadFailed(std::string message) {
    return {Case::downloadFailed, std::move(message), 0, 0};
}
ChatterboxError ChatterboxError::modelNotFound(std::string message) {
    return {Case::modelNotFound, std::move(message), 0, 0};
}
ChatterboxError ChatterboxError::malformedAsset(std::string message) {
    return {Case::malformedAsset, std::move(message), 0, 0};
}
ChatterboxError ChatterboxError::unsupportedLanguage(std::string language) {
    return {Case::unsupportedLanguage, std::move(language), 0, 0};
}
ChatterboxError ChatterboxError::textTooLong(int tokens, int max) { return {Case::textTooLong, {}, tokens, max}; }
ChatterboxError ChatterboxError::generationTooLong(int tokens, int max) {
    return {Case::generationTooLong, {}, tokens, max};
}
ChatterboxError ChatterboxError::processingFailed(std::string message) {
    return {Case::processingFailed, std::move(message), 0, 0};
}

} // namespace norvox
