#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <filesystem>
#include <optional>
#include <string>

// Fills the Supertonic-3 repository folder (cache root, else the speech-synthesis cache +
// "Models", then "supertonic-3") from the hub: the files a vector-estimator variant needs, and
// single voice styles on request. Stateless; calls may run at once.
namespace norvox::Supertonic3ResourceDownloader {

// The repository folder, downloaded unless every file of the variant is present, with the
// options' progress, cancellation and file system. A hub failure (offline and cancellation
// included) is Supertonic3Error::downloadFailed; folder creation errors pass through.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const std::optional<std::string>& veVariant = std::nullopt,
                                   const ModelSetLoadOptions& options = {});

// "voice_styles/<voice>.json" in the repository folder, fetched alone when missing with the
// options' progress, cancellation and hub.
std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice,
                                         const std::optional<std::filesystem::path>& directory = std::nullopt,
                                         const ModelSetLoadOptions& download = {});

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice,
                                     const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     const ModelSetLoadOptions& download = {});

} // namespace norvox::Supertonic3ResourceDownloader
