/*
 * Describes a Tessary variant's model set to TtsModelFolder::ensure(), which does the work and
 * returns the folder. The code here supplies the repository, the required files, the log lines and
 * the mapping of download failures to TessaryError.
 */
#include "Norvox/TTS/Tessary/TessaryResourceDownloader.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Common/TtsModelFolder.hpp"
#include "Norvox/TTS/Tessary/TessaryError.hpp"

#include <string>

namespace norvox::TessaryResourceDownloader {
namespace {

// Built on first use; the language makes the initialization of a local static run once even when
// threads race to it.
const AppLogger& logger() {
    static const AppLogger instance("TessaryResourceDownloader");
    return instance;
}

} // namespace

std::filesystem::path ensureModels(TessaryVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const ModelSetLoadOptions& options) {
    const std::string name(rawValue(variant));
    const auto& required = ModelNames::Tessary::requiredModels();
    // The variant already selects the repository, so the separate variant field stays empty.
    return TtsModelFolder::ensure(
        {.repo = repo(variant),
         .variant = std::nullopt,
         .requiredFiles = {required.begin(), required.end()},
         .directory = directory,
         .presentLine = "Tessary " + name + " models found in cache at ",
         .downloadingLine = "Downloading Tessary " + name + " CoreML models from HuggingFace…"},
        options, logger(), TtsModelFolder::downloadFailedAs<TessaryError>());
}

} // namespace norvox::TessaryResourceDownloader
