/*
 * Each factory pairs a case with a finished message and passes the raw pieces of that message on
 * to the private constructor. The pieces fill up to three text slots in a fixed order, so callers
 * can read a stage or path without parsing the message. Shapes and numbers are turned into text
 * here, and nothing is thrown: the caller throws the returned object.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"

#include "Norvox/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

namespace norvox {

// Not explicit, because the factories return braced lists that convert through this constructor.
// The description goes to the base class, while the slots are kept apart from it.
Supertonic3Error::Supertonic3Error(Case errorCase, const std::string& description, std::string text, std::string second,
                                   std::string third)
    : LocalizedError(description), case_(errorCase), text_(std::move(text)), second_(std::move(second)),
      third_(std::move(third)) {}

// Both shapes of a voice style mismatch go through this one formatter, so the message and the
// stored slots show the same text.
std::string Supertonic3Error::describe(const std::vector<std::int64_t>& shape) {
    return platform::coreml::describeShape(shape);
}

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& name) {
    return {Case::modelFileNotFound, "Supertonic3 model file not found: " + name, name};
}
Supertonic3Error Supertonic3Error::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Case::corruptedModel, "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")", name,
            underlying};
}
Supertonic3Error Supertonic3Error::downloadFailed(const std::string& text) {
    return {Case::downloadFailed, "Supertonic3 download failed: " + text, text};
}
Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& code) {
    // The list is joined from the constants, so a language added there shows up in the message
    // too. The separator is left out only while the string is still empty, giving "en, ko, ja"
    // with no leading comma.
    std::string available;
    for (const auto language : Supertonic3Constants::availableLanguages)
        available += (available.empty() ? "" : ", ") + std::string(language);
    return {Case::unsupportedLanguage, "Supertonic3 unsupported language '" + code + "'. Available: " + available,
            code};
}
Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path, const std::string& underlying) {
    return {Case::voiceStyleLoadFailed, "Supertonic3 voice style load failed at " + path + ": " + underlying, path,
            underlying};
}
// The component fills the first slot, the expected shape the second and the actual shape the
// third, so underlying() returns the expected shape for this case and got() the actual one.
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(const std::string& component,
                                                           const std::vector<std::int64_t>& expected,
                                                           const std::vector<std::int64_t>& got) {
    return {Case::voiceStyleShapeMismatch,
            "Supertonic3 voice style " + component + " shape mismatch: expected " + describe(expected) + ", got " +
                describe(got),
            component, describe(expected), describe(got)};
}
Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& text) {
    return {Case::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + text, text};
}
Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& text) {
    return {Case::configLoadFailed, "Supertonic3 tts.json load failed: " + text, text};
}
// The two numbers appear only in the message and text() stays empty. A count of 80 with a limit of
// 70 reads "Supertonic3 input chunk has 80 chars; max chunk length is 70."
Supertonic3Error Supertonic3Error::textTooLong(std::int64_t charCount, std::int64_t maxLength) {
    return {Case::textTooLong,
            "Supertonic3 input chunk has " + std::to_string(charCount) + " chars; max chunk length is " +
                std::to_string(maxLength) + ".",
            {}};
}
Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Case::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying, stage, underlying};
}
// Uses the same slot order as voiceStyleShapeMismatch, but takes both shapes as ready-made text,
// so a caller may describe a size in its own words.
Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                      const std::string& got) {
    return {Case::invalidTensorShape,
            "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got, stage, expected,
            got};
}
Supertonic3Error Supertonic3Error::notInitialized() {
    return {Case::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first.", {}};
}
Supertonic3Error Supertonic3Error::emptyText() {
    return {Case::emptyText, "Supertonic3 received empty text after normalization.", {}};
}

} // namespace norvox
