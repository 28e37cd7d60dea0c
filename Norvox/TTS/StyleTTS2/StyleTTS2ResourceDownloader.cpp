#include "Norvox/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

#include "Norvox/Foundation/AssetDownloader.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelFolder.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Common/TtsModelFolder.hpp"
#include "Norvox/TTS/Frontend/Common/LexiconAssetCache.hpp"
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

std::vector<std::string> listed(const ModelNames::NameSet& names) { return {names.begin(), names.end()}; }

std::filesystem::path baseFolder(const std::optional<std::filesystem::path>& directory,
                                 platform::files::FileSystem& files) {
    return directory ? *directory : modelsRoot(files);
}

// Runs a hub call and reports any failure as downloadFailed(prefix + its description).
template <typename Call> void downloading(const std::string& prefix, Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(prefix + error.what());
    }
}

TtsModelFolder::DownloadErrorFactory failedWithPrefix(std::string prefix) {
    return [prefix = std::move(prefix)](std::string_view description) {
        return std::make_exception_ptr(StyleTTS2Error::downloadFailed(prefix + std::string(description)));
    };
}

} // namespace

std::filesystem::path modelsRoot(platform::files::FileSystem& files) { return TtsModelFolder::modelsRoot(files, {}); }

std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                          const ModelSetLoadOptions& options) {
    return TtsModelFolder::ensure(
        {.repo = Repo::styletts2,
         .variant = std::nullopt,
         .requiredFiles = listed(ModelNames::StyleTTS2::requiredModels()),
         .directory = directory,
         .presentLine = "StyleTTS2 default models found in cache at ",
         .downloadingLine = "Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace…"},
        options, logger(), failedWithPrefix(""));
}

void ensureBucket(std::int64_t t, const std::filesystem::path& repoDirectory, const ModelSetLoadOptions& options) {
    const auto files = ModelNames::StyleTTS2::bucketModels(static_cast<long>(t));
    if (files.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    const auto missing = std::ranges::count_if(files, [&](const std::string& name) {
        return !platform::files::exists(options.fileSystem(), repoDirectory / name);
    });
    if (missing == 0) return;
    const auto bucket = std::to_string(t);
    logger().info("Fetching StyleTTS2 bucket T=" + bucket + " (" + std::to_string(missing) + " bundles)");
    // The repository folder's name may have several components; the hub wants the base below them.
    auto base = modelfolder::normalized(repoDirectory);
    for (const auto& part : std::filesystem::path(folderName(Repo::styletts2))) {
        (void)part;
        base = base.parent_path();
    }
    auto bucketOptions = options;
    bucketOptions.progressHandler = {};
    downloading("bucket T=" + bucket + " — ",
                [&] { ModelHub::download(Repo::styletts2, base, bucketOptions.downloadOptions("t" + bucket)); });
}

void ensureG2PAssets(const std::optional<std::filesystem::path>& directory, const ModelSetLoadOptions& options) {
    const auto base = baseFolder(directory, options.fileSystem());
    if (TtsModelFolder::holdsAll(options.fileSystem(), base / kokoroFolder, listed(ModelNames::G2P::requiredModels())))
        return;
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace…");
    downloading("kokoro G2P assets: ",
                [&] { ModelHub::download(Repo::kokoro, base, options.downloadOptions("g2p-only")); });
}

std::filesystem::path ensureLexiconCache(const ModelSetLoadOptions& options) {
    const auto& hub = options.modelHub();
    auto& files = hub.fileSystem();
    auto folder = modelsRoot(files) / kokoroFolder;
    platform::files::createDirectories(files, folder);
    const auto file = folder / LexiconAssetCache::fileName;
    if (platform::files::exists(files, file)) return folder;
    const std::string name(LexiconAssetCache::fileName);
    downloading(name + ": ", [&] {
        // The offline switch promises no traffic: refuse before building a request.
        if (hub.isOffline()) throw DownloadError::networkDisabled("StyleTTS2 lexicon cache " + name);
        AssetDownloader::ensure(
            {.description = name,
             .remoteURL = hub.registry().resolveModel(remotePath(Repo::kokoro), name, "main"),
             .destinationURL = file,
             .skipIfExists = false, // its absence from the hub's file system was checked above
             .transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter(files))},
            files, hub.httpSession(), logger(), options.cancellation);
    });
    return folder;
}

} // namespace norvox::StyleTTS2ResourceDownloader
