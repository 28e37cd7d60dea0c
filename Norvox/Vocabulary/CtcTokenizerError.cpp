/*
 * Builds the error value for each way that loading the tokenizer can fail. Every factory composes
 * its message and passes it, with the context that case has, to the one private constructor.
 * Context a case lacks stays an empty path, an empty name or a null exception pointer, so check
 * errorCase() before relying on an accessor.
 */
#include "Norvox/Vocabulary/CtcTokenizerError.hpp"

namespace norvox {

CtcTokenizerError::CtcTokenizerError(Case errorCase, std::string description, std::filesystem::path location,
                                     std::string fileName, std::exception_ptr underlying)
    : LocalizedError(description), case_(errorCase), location_(std::move(location)), fileName_(std::move(fileName)),
      underlying_(std::move(underlying)) {}

CtcTokenizerError CtcTokenizerError::tokenizerNotFound(std::filesystem::path folder) {
    // Composed ahead of the return because folder is moved from there.
    auto description = "tokenizer.json not found at " + folder.string();
    return {Case::tokenizerNotFound, std::move(description), std::move(folder)};
}

CtcTokenizerError CtcTokenizerError::missingFile(std::string name, std::filesystem::path folder) {
    auto description = "Missing required file '" + name + "' in " + folder.string();
    return {Case::missingFile, std::move(description), std::move(folder), std::move(name)};
}

CtcTokenizerError CtcTokenizerError::initializationFailed(std::exception_ptr underlying) {
    // Braced arguments are evaluated left to right, so describe() reads the pointer before the
    // last one moves it.
    return {Case::initializationFailed,
            "Failed to initialize HuggingFace tokenizer: " + platform::describe(underlying),
            {},
            {},
            std::move(underlying)};
}

CtcTokenizerError CtcTokenizerError::applicationSupportNotFound() {
    return {Case::applicationSupportNotFound, "Application Support directory not found"};
}

} // namespace norvox
