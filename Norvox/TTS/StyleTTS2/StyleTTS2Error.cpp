/*
 * Builds each error through a named factory, which composes the full message and also passes the
 * raw values on to one private constructor. The constructor hands the message to the base class
 * and stores the values in shared slots, whose meaning depends on the case. A new case needs a
 * factory that fills those slots in the order the accessors expect.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "Norvox/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace norvox {

StyleTTS2Error::StyleTTS2Error(Case errorCase, const std::string& description, std::string text, std::string second,
                               std::string third, std::int64_t tokenCount, std::int64_t maxLength)
    : LocalizedError(description), case_(errorCase), text_(std::move(text)), second_(std::move(second)),
      third_(std::move(third)), tokenCount_(tokenCount), maxLength_(maxLength) {}

StyleTTS2Error StyleTTS2Error::modelFileNotFound(const std::string& name) {
    return {Case::modelFileNotFound, "StyleTTS2 model file not found: " + name, name};
}

// The file name goes to the first text slot and the cause to the second, where underlying() reads
// it.
StyleTTS2Error StyleTTS2Error::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Case::corruptedModel, "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")", name,
            underlying};
}

StyleTTS2Error StyleTTS2Error::downloadFailed(const std::string& text) {
    return {Case::downloadFailed, "StyleTTS2 download failed: " + text, text};
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(const std::string& text) {
    return {Case::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + text, text};
}

StyleTTS2Error StyleTTS2Error::textTooLong(std::int64_t tokenCount, std::int64_t maxLength) {
    // The three empty braces skip the text slots so that the counts reach the numeric parameters
    // behind them.
    return {Case::textTooLong,
            "Text produced " + std::to_string(tokenCount) + " tokens; StyleTTS2 max bucket holds " +
                std::to_string(maxLength) + ".",
            {},
            {},
            {},
            tokenCount,
            maxLength};
}

StyleTTS2Error StyleTTS2Error::noBucketAvailable(std::int64_t tokenCount) {
    // The limit appears only in the message, taken from the constants (256); maxLength() stays 0
    // for this case.
    return {Case::noBucketAvailable,
            "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                " tokens (max bucket = " + std::to_string(StyleTTS2Constants::maxBucketTokens) + ").",
            {},
            {},
            {},
            tokenCount};
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(const std::string& text) {
    return {Case::phonemizationFailed, "StyleTTS2 phonemization failed: " + text, text};
}

StyleTTS2Error StyleTTS2Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Case::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying, stage, underlying};
}

StyleTTS2Error StyleTTS2Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                  const std::string& got) {
    // Fills all three text slots: stage, expected, got.
    return {Case::invalidTensorShape,
            "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got, stage, expected,
            got};
}

StyleTTS2Error StyleTTS2Error::notInitialized() {
    // The empty text is passed explicitly because that constructor parameter has no default.
    return {Case::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first.", {}};
}

} // namespace norvox
