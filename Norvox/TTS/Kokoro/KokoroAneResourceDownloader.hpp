#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/TTS/Frontend/KokoroAneVariant.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Makes the files of a Kokoro variant's legacy model set present on disk before the model store
// loads them: the stage bundles (after repairing legacy ones) and the voice packs. A file at its
// place is used as it is; only what is missing is fetched. The models folder is the given
// `directory` itself, else the speech-synthesis cache root + "Models".
// Stateless; calls may run concurrently (atomic writes make the last writer win).
namespace norvox::KokoroAneResourceDownloader {

inline constexpr std::string_view modelsSubdirectory = "Models";

// The variant's repository folder: models folder + the repository's folder name.
std::filesystem::path repositoryDirectory(KokoroAneVariant variant,
                                          const std::optional<std::filesystem::path>& directory = std::nullopt);

// Repairs legacy bundles, then downloads the variant's required files unless all are present;
// gives the repository folder. Repair and hub errors pass through.
std::filesystem::path ensureModels(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const KokoroAneModelCacheMigrationCoordinator& coordinator,
                                   const ProgressHandler& progressHandler = {},
                                   const platform::CancellationToken& token = platform::CancellationToken::none());

// The voice's pack file in `repoDirectory`, fetched when missing: the raw 522,240-byte form,
// else (English, Spanish, French) the repository's JSON form converted. A voice string without
// letters, digits or "_" is KokoroAneError::downloadFailed; a voice that cannot be fetched, or any
// voice while the hub is offline, is voiceNotFound; write errors pass through.
std::filesystem::path ensureVoicePack(std::string_view voice, const std::filesystem::path& repoDirectory,
                                      KokoroAneVariant variant,
                                      platform::files::FileSystem& files = platform::files::FileSystem::standard(),
                                      const platform::CancellationToken& token = platform::CancellationToken::none());

} // namespace norvox::KokoroAneResourceDownloader
