#include "Norvox/TTS/Tessary/TessaryResourceDownloader.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "Norvox/TTS/Tessary/TessaryError.hpp"
#include "platform/core/Files.hpp"

#include <algorithm>
#include <string>

namespace norvox::TessaryResourceDownloader {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("TessaryResourceDownloader");
    return instance;
}

std::filesystem::path defaultCacheRoot() {
    auto root = TtsCacheDirectory::ensure() / "Models";
    platform::files::createDirectories(root);
    return root;
}

} // namespace

std::filesystem::path ensureModels(TessaryVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const ProgressHandler& progressHandler) {
    const auto root = directory ? *directory : defaultCacheRoot();
    auto folder = root / folderName(repo(variant));
    const auto& required = ModelNames::Tessary::requiredModels();
    const std::string name(rawValue(variant));
    const bool present = std::all_of(required.begin(), required.end(), [&](const std::string& file) {
        return platform::files::exists(platform::files::FileSystem::standard(), folder / file);
    });
    if (present) {
        logger().info("Tessary " + name + " models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Tessary " + name + " CoreML models from HuggingFace…");
    ModelDownloadOptions options;
    options.progressHandler = progressHandler;
    try {
        ModelHub::download(repo(variant), root, options);
    } catch (const std::exception& error) {
        throw TessaryError::downloadFailed(error.what());
    }
    return folder;
}

} // namespace norvox::TessaryResourceDownloader
