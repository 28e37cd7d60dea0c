#include "Norvox/TTS/LuxTTS/LuxTtsResourceDownloader.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "platform/core/Files.hpp"

namespace norvox::LuxTtsResourceDownloader {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("LuxTtsResourceDownloader");
    return instance;
}

} // namespace

std::filesystem::path ensureModels(platform::files::FileSystem& files,
                                   const std::optional<std::filesystem::path>& directory, const std::string& variant,
                                   const ProgressHandler& progressHandler,
                                   const platform::CancellationToken& cancellation) {
    std::filesystem::path root;
    if (directory) {
        root = *directory;
    } else {
        root = TtsCacheDirectory::ensure(files) / "Models";
        platform::files::createDirectories(files, root);
    }
    auto folder = root / folderName(Repo::luxtts);
    bool complete = true;
    for (const auto& path : ModelNames::LuxTts::requiredFiles(variant)) {
        complete = complete && platform::files::exists(files, folder / path);
    }
    if (complete) {
        logger().info("LuxTTS assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading LuxTTS CoreML assets (" + variant + "/) from HuggingFace\u2026");
    try {
        ModelDownloadOptions options;
        options.variant = variant;
        options.progressHandler = progressHandler;
        options.cancellation = cancellation;
        options.fileSystem = files;
        ModelHub::download(Repo::luxtts, root, options);
    } catch (const std::exception& error) {
        throw LuxTtsError::downloadFailed(error.what());
    }
    return folder;
}

} // namespace norvox::LuxTtsResourceDownloader
