#pragma once

#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/TTS/Tessary/TessaryVariant.hpp"

#include <filesystem>
#include <optional>

// Makes the nine model files of a Tessary variant present: models root (the given directory,
// else the speech-synthesis cache + "Models") + the variant's repository folder. Stateless;
// calls may run at once.
namespace norvox::TessaryResourceDownloader {

// The repository folder, downloaded from the hub unless every required file is there, with the
// options' progress, cancellation and file system. A hub failure (cancellation included) is
// TessaryError::downloadFailed; folder creation errors pass through.
std::filesystem::path ensureModels(TessaryVariant variant,
                                   const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const ModelSetLoadOptions& options = {});

} // namespace norvox::TessaryResourceDownloader
