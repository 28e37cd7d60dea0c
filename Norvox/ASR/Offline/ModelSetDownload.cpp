/*
 * Makes sure a model set is on disk and returns its folder, either by accepting what is there or
 * by downloading it through the hub.
 */
#include "Norvox/ASR/Offline/ModelSetDownload.hpp"

#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/core/Files.hpp"

namespace norvox {

std::filesystem::path downloadModelSet(const ModelSetDownload& set, bool force, const ModelSetLoadOptions& options,
                                       const AppLogger& logger) {
    auto& files = options.fileSystem.get();
    const auto root = MLModelConfigurationUtils::defaultModelsDirectory();
    auto folder = root / folderName(set.repo);
    // Forcing skips the completeness check altogether, so `complete` is called just on the
    // unforced path, where it must be set.
    if (force) {
        try {
            platform::files::removeAll(files, folder);
        } catch (const std::exception&) {
            // What could not be removed is fetched again over.
        }
    } else if (set.complete(folder)) {
        logger.info(set.displayName + " models already present at: " + folder.string());
        return folder;
    }
    logger.info(set.downloadingLine);
    // The hub is given the models root, not the set's folder; the folder returned below is derived
    // from the same root and repository.
    ModelHub::download(set.repo, root, options.downloadOptions(set.variant));
    logger.info("Successfully downloaded " + set.displayName + " models");
    return folder;
}

} // namespace norvox
