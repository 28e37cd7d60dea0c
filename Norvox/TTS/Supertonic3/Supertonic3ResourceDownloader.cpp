/*
 * Gets model and voice files onto disk and returns their paths. ensureModels() passes the file
 * list of a variant to the shared folder helper, while downloadVoiceStyle() looks for one voice
 * file and fetches just that one if it is absent; loadVoiceStyle() builds on it and parses the
 * result. Apart from the logger nothing is kept between calls, so what is on disk decides whether
 * a download happens.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Common/TtsModelFolder.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"
#include "platform/core/Files.hpp"

namespace norvox::Supertonic3ResourceDownloader {
namespace {

// Built on first use; the language makes that initialisation happen once even with several
// threads.
const AppLogger& logger() {
    static const AppLogger instance("Supertonic3ResourceDownloader");
    return instance;
}

std::filesystem::path root(const std::optional<std::filesystem::path>& directory, platform::files::FileSystem& files) {
    return TtsModelFolder::modelsRoot(files, directory);
}

} // namespace

std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const std::optional<std::string>& veVariant, const ModelSetLoadOptions& options) {
    const auto files = ModelNames::Supertonic3::requiredFiles(veVariant);
    return TtsModelFolder::ensure({.repo = Repo::supertonic3,
                                   .variant = veVariant,
                                   .requiredFiles = {files.begin(), files.end()},
                                   .directory = directory,
                                   .presentLine = "Supertonic-3 assets found in cache at ",
                                   .downloadingLine = "Downloading Supertonic-3 CoreML assets from HuggingFace…"},
                                  options, logger(), TtsModelFolder::downloadFailedAs<Supertonic3Error>());
}

std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                         const ModelSetLoadOptions& download) {
    auto& files = download.fileSystem();
    auto folder = root(directory, files) / folderName(Repo::supertonic3);
    const auto relative = fileName(voice);
    auto file = folder / relative;
    const std::string name(rawValue(voice));
    // Returns before any hub access, so a voice already on disk needs no network.
    if (platform::files::exists(files, file)) {
        logger().info("Supertonic-3 voice " + name + " found in cache");
        return file;
    }
    logger().info("Downloading Supertonic-3 voice " + name + " from HuggingFace…");
    SubdirectoryDownloadOptions options;
    options.progressHandler = download.progressHandler;
    options.cancellation = download.cancellation;
    options.hub = download.hub;
    // Narrows the folder download to the one wanted file. The comparison is exact, so it depends
    // on the hub passing paths in the same repository-relative form as fileName().
    options.shouldSkip = [relative](const std::string& path) { return path != relative; };
    try {
        ModelHub::downloadSubdirectory(Repo::supertonic3, "voice_styles", folder, options);
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed("voice " + name + ": " + error.what());
    }
    // A download can end without an error and still not bring the file, for instance when the
    // filter above matched nothing. This check keeps a path to a missing file from reaching the
    // caller.
    if (!platform::files::exists(files, file)) {
        throw Supertonic3Error::downloadFailed("voice " + name + " missing after download");
    }
    return file;
}

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                     const ModelSetLoadOptions& download) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, download), download.fileSystem());
}

} // namespace norvox::Supertonic3ResourceDownloader
