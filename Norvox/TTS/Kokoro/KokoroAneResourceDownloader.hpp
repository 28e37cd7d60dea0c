#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneVariant.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"
#include "platform/core/CancellationToken.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Makes the files of a Kokoro variant's legacy model set present on disk before the model store
// loads them: the stage bundles (after repairing legacy ones), the voice packs, the lexicon
// caches and the G2P assets of the front ends. A file at its place is used as it is (only the
// Japanese files are checked); only what is missing is fetched, and nothing while the hub is
// offline. The models folder is the given
// `directory` itself, else the speech-synthesis cache root + "Models". Every call works in the
// hub it is given: its file system, registry, offline switch and session.
// Stateless; calls may run concurrently (atomic writes make the last writer win).
namespace norvox::KokoroAneResourceDownloader {

inline constexpr std::string_view modelsSubdirectory = "Models";

// The models folder: `directory` itself when given, else the speech-synthesis cache root + "Models".
std::filesystem::path modelsFolder(const ModelHub& hub, const std::optional<std::filesystem::path>& directory);

// The address of one file of the hub repository `repoId` at "main":
// registry base + "/" + the mapped id + "/resolve/main/" + path, percent-encoded (a voice name
// may hold any letter).
std::string remoteAddress(const ModelHub& hub, std::string_view repoId, std::string_view path);

// The variant's repository folder: models folder + the repository's folder name.
std::filesystem::path repositoryDirectory(const ModelHub& hub, KokoroAneVariant variant,
                                          const std::optional<std::filesystem::path>& directory = std::nullopt);

// Repairs legacy bundles, then downloads the variant's required files unless all are present;
// gives the repository folder. Repair and hub errors pass through. The coordinator's hub is the
// one the models are fetched through.
std::filesystem::path ensureModels(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const KokoroAneModelCacheMigrationCoordinator& coordinator,
                                   const ProgressHandler& progressHandler = {},
                                   const platform::CancellationToken& token = platform::CancellationToken::none());

// The voice's pack file in `repoDirectory`, fetched when missing: the raw 522,240-byte form,
// else (English, Spanish, French) the repository's JSON form converted. A voice string without
// letters, digits or "_" is KokoroAneError::downloadFailed; a voice that cannot be fetched, or any
// voice while the hub is offline, is voiceNotFound; write errors and a cancellation pass through.
std::filesystem::path ensureVoicePack(const ModelHub& hub, std::string_view voice,
                                      const std::filesystem::path& repoDirectory, KokoroAneVariant variant,
                                      const platform::CancellationToken& token = platform::CancellationToken::none());

// The lexicon cache `name` ("fr_lexicon_cache.json", ...) in models folder + "kokoro", fetched
// from the repository root when missing. While the hub is offline a missing file is
// DownloadError::networkDisabled, without traffic; download errors pass through.
std::filesystem::path
ensureLexiconCache(const ModelHub& hub, std::string_view name,
                   const std::optional<std::filesystem::path>& directory = std::nullopt,
                   const platform::CancellationToken& token = platform::CancellationToken::none());

// The folder holding "us_lexicon_cache.json" (models folder + "kokoro"), fetched when missing;
// any failure, the offline switch included, is logged as a warning and gives nothing.
std::optional<std::filesystem::path>
ensureEnglishLexicon(const ModelHub& hub, const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const platform::CancellationToken& token = platform::CancellationToken::none());

// The neural English G2P files in models folder + "kokoro", downloaded unless all are present.
void ensureG2PAssets(const ModelHub& hub, const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const ProgressHandler& progressHandler = {},
                     const platform::CancellationToken& token = platform::CancellationToken::none());

// What a compiled bundle folder must hold to count as present (multilingual G2P bundles only).
inline constexpr std::array<std::string_view, 5> compiledBundleFiles = {
    "coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin", "analytics/coremldata.bin"};

// The multilingual G2P bundles in models folder + "kokoro": each bundle lacking one of
// compiledBundleFiles is downloaded as a whole, decoder first. Hub errors pass through.
void ensureMultilingualG2PAssets(const ModelHub& hub,
                                 const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const ProgressHandler& progressHandler = {},
                                 const platform::CancellationToken& token = platform::CancellationToken::none());

// The Mandarin pinyin dictionary files in `repoDirectory` + "g2p", each fetched when missing;
// gives that folder. Every failure is thrown (offline: DownloadError::networkDisabled).
std::filesystem::path ensureMandarinG2P(const ModelHub& hub, const std::filesystem::path& repoDirectory,
                                        const ProgressHandler& progressHandler = {},
                                        const platform::CancellationToken& token = platform::CancellationToken::none());

// The three Jieba HMM tables in `repoDirectory` + "g2p", each fetched when missing; any failure
// but a cancellation (thrown) is logged as a warning and gives nothing (files already written stay).
std::optional<std::filesystem::path>
ensureMandarinJiebaHmm(const ModelHub& hub, const std::filesystem::path& repoDirectory,
                       const platform::CancellationToken& token = platform::CancellationToken::none());

// The g2pW text files in `repoDirectory` + "g2pw", each fetched when missing; gives that folder
// when its "g2pw.mlmodelc" bundle (which comes with the Mandarin models) is present too. Any
// failure but a cancellation (thrown), or a missing bundle, is logged and gives nothing.
std::optional<std::filesystem::path>
ensureMandarinG2pw(const ModelHub& hub, const std::filesystem::path& repoDirectory,
                   const platform::CancellationToken& token = platform::CancellationToken::none());

// The Japanese dictionary files and word list in `repoDirectory` + "g2p". A present file that
// fails its structural check is fetched again over it (not checked again in this call); a
// missing one is fetched. Gives the folder; every failure is thrown, a failed replacement too.
std::filesystem::path ensureJapaneseG2P(const ModelHub& hub, const std::filesystem::path& repoDirectory,
                                        const platform::CancellationToken& token = platform::CancellationToken::none());

} // namespace norvox::KokoroAneResourceDownloader
