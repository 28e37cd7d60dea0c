#include "Norvox/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

#include "Norvox/Foundation/AssetDownloader.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "Norvox/TTS/Frontend/LexiconAssetCache.hpp"
#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "platform/core/Files.hpp"

#include <algorithm>

namespace norvox::StyleTTS2ResourceDownloader {
namespace {

constexpr std::string_view kokoroFolder = "kokoro";

const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

bool allPresent(const std::filesystem::path& folder, const ModelNames::NameSet& names) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return platform::files::exists(platform::files::FileSystem::standard(), folder / name);
    });
}

std::filesystem::path baseFolder(const std::optional<std::filesystem::path>& directory) {
    return directory ? *directory : modelsRoot();
}

ModelDownloadOptions downloadOptions(std::optional<std::string> variant, const ProgressHandler& progressHandler) {
    ModelDownloadOptions options;
    options.variant = std::move(variant);
    options.progressHandler = progressHandler;
    return options;
}

// Runs a hub call and reports any failure as downloadFailed(prefix + its description).
template <typename Call> void downloading(const std::string& prefix, Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(prefix + error.what());
    }
}

} // namespace

std::filesystem::path modelsRoot() {
    auto root = TtsCacheDirectory::ensure() / "Models";
    platform::files::createDirectories(root);
    return root;
}

std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                          const ProgressHandler& progressHandler) {
    const auto base = baseFolder(directory);
    auto repo = base / folderName(Repo::styletts2);
    if (allPresent(repo, ModelNames::StyleTTS2::requiredModels())) {
        logger().info("StyleTTS2 default models found in cache at " + repo.string());
        return repo;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace…");
    downloading("", [&] { ModelHub::download(Repo::styletts2, base, downloadOptions(std::nullopt, progressHandler)); });
    return repo;
}

void ensureBucket(std::int64_t t, const std::filesystem::path& repoDirectory) {
    const auto files = ModelNames::StyleTTS2::bucketModels(static_cast<long>(t));
    if (files.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    const auto missing = std::count_if(files.begin(), files.end(), [&](const std::string& name) {
        return !platform::files::exists(platform::files::FileSystem::standard(), repoDirectory / name);
    });
    if (missing == 0) return;
    const auto bucket = std::to_string(t);
    logger().info("Fetching StyleTTS2 bucket T=" + bucket + " (" + std::to_string(missing) + " bundles)");
    // The repository folder's name may have several components; the hub wants the base below them.
    auto base = repoDirectory;
    for (const auto& part : std::filesystem::path(folderName(Repo::styletts2))) {
        (void)part;
        base = base.parent_path();
    }
    downloading("bucket T=" + bucket + " — ",
                [&] { ModelHub::download(Repo::styletts2, base, downloadOptions("t" + bucket, {})); });
}

void ensureG2PAssets(const std::optional<std::filesystem::path>& directory, const ProgressHandler& progressHandler) {
    const auto base = baseFolder(directory);
    if (allPresent(base / kokoroFolder, ModelNames::G2P::requiredModels())) return;
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace…");
    downloading("kokoro G2P assets: ",
                [&] { ModelHub::download(Repo::kokoro, base, downloadOptions("g2p-only", progressHandler)); });
}

std::filesystem::path ensureLexiconCache() {
    auto folder = modelsRoot() / kokoroFolder;
    platform::files::createDirectories(folder);
    const auto file = folder / LexiconAssetCache::fileName;
    if (platform::files::exists(platform::files::FileSystem::standard(), file)) return folder;
    const std::string name(LexiconAssetCache::fileName);
    downloading(name + ": ", [&] {
        // The offline switch promises no traffic: refuse before building a request.
        if (ModelHub::offlineMode()) throw DownloadError::networkDisabled("StyleTTS2 lexicon cache " + name);
        const auto address = ModelRegistry::baseURL() + "/" + ModelRegistry::mapRepoPath(remotePath(Repo::kokoro)) +
                             "/resolve/main/" + name;
        const auto url = platform::net::Url::parse(address);
        if (!url) throw ModelRegistry::Error::invalidURL(address);
        AssetDownloader::ensure(
            {.description = name,
             .remoteURL = *url,
             .destinationURL = file,
             .skipIfExists = true,
             .transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())},
            ModelHub::session(), logger());
    });
    return folder;
}

} // namespace norvox::StyleTTS2ResourceDownloader
