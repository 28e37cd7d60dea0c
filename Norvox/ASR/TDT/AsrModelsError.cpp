/*
 * Builds the errors of model bundles, composing the full description once at construction and
 * handing it to the LocalizedError base. The case, the message and the location are kept beside
 * it, so callers can branch on them without parsing text.
 */
#include "Norvox/ASR/TDT/AsrModelsError.hpp"

namespace norvox {
namespace {

// Only modelNotFound puts the location in its text; there the message is the file name, as in "ASR
// model 'vocab.json' not found at: /m/vocab.json".
std::string describe(AsrModelsError::Case errorCase, const std::string& message,
                     const std::filesystem::path& location) {
    using Case = AsrModelsError::Case;
    switch (errorCase) {
    case Case::modelNotFound: return "ASR model '" + message + "' not found at: " + location.string();
    case Case::downloadFailed: return "Failed to download ASR models: " + message;
    case Case::loadingFailed: return "Failed to load ASR models: " + message;
    case Case::modelCompilationFailed:
        return "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.";
    }
    return {};
}

} // namespace

// The base class is initialised before the members, so describe() reads message and location while
// they are still intact; only then are they moved.
AsrModelsError::AsrModelsError(Case errorCase, std::string message, std::filesystem::path location)
    : LocalizedError(describe(errorCase, message, location)), case_(errorCase), message_(std::move(message)),
      location_(std::move(location)) {}

AsrModelsError AsrModelsError::modelNotFound(std::string fileName, std::filesystem::path location) {
    return {Case::modelNotFound, std::move(fileName), std::move(location)};
}

} // namespace norvox
