#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"

#include "Norvox/Foundation/AssetDownloader.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "Norvox/TTS/Frontend/KokoroAneConstants.hpp"
#include "platform/core/Files.hpp"

namespace norvox::KokoroAneResourceDownloader {
namespace {

constexpr std::string_view sharedG2PFolder = "kokoro";
constexpr std::string_view englishLexiconFile = "us_lexicon_cache.json";

const AppLogger& logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

} // namespace

std::filesystem::path ensureLexiconCache(std::string_view name, const std::optional<std::filesystem::path>& directory,
                                         const platform::CancellationToken& token) {
    const auto folder = modelsFolder(directory) / sharedG2PFolder;
    platform::files::createDirectories(folder);
    auto file = folder / name;
    if (platform::files::exists(platform::files::FileSystem::standard(), file)) return file;
    // The offline switch promises no traffic: refuse as the hub does, before any request.
    if (ModelHub::offlineMode()) throw DownloadError::networkDisabled("Kokoro lexicon cache " + std::string(name));
    const auto address = remoteAddress(KokoroAneConstants::g2pRemoteRepo, name);
    const auto url = platform::net::Url::parse(address);
    if (!url) throw ModelRegistry::Error::invalidURL(address);
    return AssetDownloader::ensure(
        {.description = std::string(name),
         .remoteURL = *url,
         .destinationURL = file,
         .skipIfExists = true,
         .transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())},
        ModelHub::session(), logger(), token);
}

std::optional<std::filesystem::path> ensureEnglishLexicon(const std::optional<std::filesystem::path>& directory,
                                                          const platform::CancellationToken& token) {
    try {
        return ensureLexiconCache(englishLexiconFile, directory, token).parent_path();
    } catch (const std::exception& error) {
        logger().warning("English lexicon cache unavailable (" + std::string(error.what()) +
                         ") — falling back to BART G2P only");
        return std::nullopt;
    }
}

void ensureG2PAssets(const std::optional<std::filesystem::path>& directory, const ProgressHandler& progressHandler,
                     const platform::CancellationToken& token) {
    const auto models = modelsFolder(directory);
    const auto folder = models / sharedG2PFolder;
    const auto& required = ModelNames::G2P::requiredModels();
    const bool present = std::all_of(required.begin(), required.end(), [&](const std::string& name) {
        return platform::files::exists(platform::files::FileSystem::standard(), folder / name);
    });
    if (present) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    ModelDownloadOptions options;
    options.variant = "g2p-only";
    options.progressHandler = progressHandler;
    options.cancellation = token;
    ModelHub::download(Repo::kokoro, models, options);
}

} // namespace norvox::KokoroAneResourceDownloader
