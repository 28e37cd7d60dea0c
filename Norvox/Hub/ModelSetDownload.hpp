#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/Hub/Repo.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvox {

// One repository's folder under a models root, and how its fetch is logged and reported.
struct ModelSetFolder {
    Repo repo = Repo::canary1bV2;
    std::optional<std::string> variant;                         // handed to the hub's file table
    std::function<bool(const std::filesystem::path&)> complete; // whether a folder already holds the set
    std::optional<std::string> presentLine;                     // logged with the folder appended when it is complete
    std::string downloadingLine;                                // logged before the hub download
    std::optional<std::string> downloadedLine;                  // logged after a successful download
    // Turns a failed hub download's description into the caller's own error; unset, the hub's
    // error passes through. Only the download is mapped: the check and the log calls are not.
    std::function<std::exception_ptr(std::string_view description)> downloadError;
    // Runs on the folder after a download (before downloadedLine), for files the hub's table
    // leaves out; its errors pass through unmapped.
    std::function<void(const std::filesystem::path&)> afterDownload;
};

// <root>/<repository folder>. Not forced, a complete folder is returned at once, without a request
// or a progress call; forced, the folder is removed first (a failure to remove is ignored).
// Otherwise the hub downloads the set into `root` with the options' progress, cancellation and
// file system.
std::filesystem::path ensureModelSetFolder(const ModelSetFolder& set, const std::filesystem::path& root, bool force,
                                           const ModelSetLoadOptions& options, const AppLogger& logger);

// What a whole-recording model set needs of a plain download (no repair).
struct ModelSetDownload {
    Repo repo = Repo::canary1bV2;
    std::string displayName;                                    // "Paraformer", in the log lines
    std::optional<std::string> variant;                         // handed to the hub's file table
    std::function<bool(const std::filesystem::path&)> complete; // whether a folder already holds the set
    std::string downloadingLine;                                // logged before the hub download
};

// ensureModelSetFolder under the default models root, logged as "<name> models already present
// at: <path>" when complete and "Successfully downloaded <name> models" after a download; the
// hub's errors pass through.
std::filesystem::path downloadModelSet(const ModelSetDownload& set, bool force, const ModelSetLoadOptions& options,
                                       const AppLogger& logger);

} // namespace norvox
