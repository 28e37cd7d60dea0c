#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <optional>
#include <string>

// Puts the files of one LuxTTS variant into the local cache: "<root>/luxtts" with the variant's
// text encoder and decoder, both vocoders, "tokens.txt" and "config.json".
namespace norvox::LuxTtsResourceDownloader {

// The local folder holding every file of `variant`. `directory` is the cache root (used as
// given); without it the root is the speech-synthesis cache + "Models", made when missing.
// When any of the six paths is missing the repository is downloaded for the variant; a hub
// failure (cancellation included) is LuxTtsError::downloadFailed.
std::filesystem::path
ensureModels(const ModelHub& hub, const std::optional<std::filesystem::path>& directory, const std::string& variant,
             const ProgressHandler& progressHandler = {},
             const platform::CancellationToken& cancellation = platform::CancellationToken::none());

} // namespace norvox::LuxTtsResourceDownloader
