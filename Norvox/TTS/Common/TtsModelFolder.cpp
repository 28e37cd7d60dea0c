/*
 * Finds or fetches a model set's repository folder. The request and load options are combined into
 * one call to the hub helper, which gets the models root, a completeness check and the texts to
 * log.
 */
#include "Norvox/TTS/Common/TtsModelFolder.hpp"

#include "Norvox/Hub/ModelSetDownload.hpp"
#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "platform/core/Files.hpp"

#include <algorithm>

namespace norvox::TtsModelFolder {

std::filesystem::path modelsRoot(platform::files::FileSystem& files,
                                 const std::optional<std::filesystem::path>& directory) {
    // A caller's directory is returned untouched: it is neither checked nor created here.
    if (directory) return *directory;
    auto root = TtsCacheDirectory::ensure(files) / "Models";
    platform::files::createDirectories(files, root);
    return root;
}

bool holdsAll(platform::files::FileSystem& files, const std::filesystem::path& folder,
              const std::vector<std::string>& names) {
    // An empty list counts as complete, and only existence is tested, not size or content.
    return std::ranges::all_of(names,
                               [&](const std::string& name) { return platform::files::exists(files, folder / name); });
}

std::filesystem::path ensure(const Request& request, const ModelSetLoadOptions& options, const AppLogger& logger,
                             const DownloadErrorFactory& makeError) {
    auto& files = options.fileSystem();
    const auto root = modelsRoot(files, request.directory);
    // The completeness lambda borrows files and request by reference, so it must not outlive this
    // call.
    return ensureModelSetFolder(
        {.repo = request.repo,
         .variant = request.variant,
         .complete =
             [&](const std::filesystem::path& folder) { return holdsAll(files, folder, request.requiredFiles); },
         .presentLine = request.presentLine,
         .downloadingLine = request.downloadingLine,
         .downloadedLine = std::nullopt,
         .downloadError = makeError,
         .afterDownload = request.afterDownload},
        root, false, options, logger);
}

} // namespace norvox::TtsModelFolder
