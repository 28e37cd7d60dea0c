/*
 * Makes sure a repository's model files are in their folder under a root, and returns that folder.
 * The set's callbacks supply what differs between callers: the completeness test, the error
 * mapping and the step after a download. downloadModelSet is the plain form, which leaves the last
 * two empty.
 */
#include "Norvox/Hub/ModelSetDownload.hpp"

#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/core/Files.hpp"

namespace norvox {

std::filesystem::path ensureModelSetFolder(const ModelSetFolder& set, const std::filesystem::path& root, bool force,
                                           const ModelSetLoadOptions& options, const AppLogger& logger) {
    auto folder = root / folderName(set.repo);
    // A forced call never asks set.complete, so it downloads even when the removal failed.
    if (force) {
        try {
            platform::files::removeAll(ModelHub::orStandard(options.hub).fileSystem(), folder);
        } catch (const std::exception&) {
            // What could not be removed is fetched again over.
        }
    } else if (set.complete(folder)) {
        if (set.presentLine) logger.info(*set.presentLine + folder.string());
        return folder;
    }
    logger.info(set.downloadingLine);
    try {
        ModelHub::download(set.repo, root, options.downloadOptions(set.variant));
    } catch (const std::exception& error) {
        // The bare throw keeps the hub error's own type. A mapped error is built from the message
        // alone, and downloadError must not return a null pointer, which rethrow_exception does
        // not accept.
        if (!set.downloadError) throw;
        std::rethrow_exception(set.downloadError(error.what()));
    }
    // A later unforced call returns early once complete(folder) holds, without running this step,
    // so complete should also test for the files added here.
    if (set.afterDownload) set.afterDownload(folder);
    if (set.downloadedLine) logger.info(*set.downloadedLine);
    return folder;
}

std::filesystem::path downloadModelSet(const ModelSetDownload& set, bool force, const ModelSetLoadOptions& options,
                                       const AppLogger& logger) {
    return ensureModelSetFolder({.repo = set.repo,
                                 .variant = set.variant,
                                 .complete = set.complete,
                                 .presentLine = set.displayName + " models already present at: ",
                                 .downloadingLine = set.downloadingLine,
                                 .downloadedLine = "Successfully downloaded " + set.displayName + " models",
                                 .downloadError = {},
                                 .afterDownload = {}},
                                MLModelConfigurationUtils::defaultModelsDirectory(), force, options, logger);
}

} // namespace norvox
