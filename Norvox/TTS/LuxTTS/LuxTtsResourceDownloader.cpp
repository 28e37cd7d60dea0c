/*
 * Describes one variant's files to the shared TTS folder helper, which finds or downloads them and
 * returns their folder. The file list, cache root and log lines are set here; progress,
 * cancellation and the hub are passed through.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsResourceDownloader.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/TTS/Common/TtsModelFolder.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"

namespace norvox::LuxTtsResourceDownloader {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("LuxTtsResourceDownloader");
    return instance;
}

} // namespace

std::filesystem::path ensureModels(const ModelHub& hub, const std::optional<std::filesystem::path>& directory,
                                   const std::string& variant, const ProgressHandler& progressHandler,
                                   const platform::CancellationToken& cancellation) {
    // Named so that begin() and end() below come from the same container, even if requiredFiles()
    // returns a new one per call.
    const auto required = ModelNames::LuxTts::requiredFiles(variant);
    return TtsModelFolder::ensure(
        {.repo = Repo::luxtts,
         .variant = variant,
         .requiredFiles = {required.begin(), required.end()},
         .directory = directory,
         .presentLine = "LuxTTS assets found in cache at ",
         .downloadingLine = "Downloading LuxTTS CoreML assets (" + variant + "/) from HuggingFace\u2026"},
        {.progressHandler = progressHandler, .cancellation = cancellation, .hub = &hub}, logger(),
        TtsModelFolder::downloadFailedAs<LuxTtsError>());
}

} // namespace norvox::LuxTtsResourceDownloader
