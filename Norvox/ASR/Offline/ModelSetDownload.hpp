#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/Hub/Repo.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace norvox {

// What a whole-recording model set needs of a plain download (no repair).
struct ModelSetDownload {
    Repo repo = Repo::canary1bV2;
    std::string displayName;                                    // "Paraformer", in the log lines
    std::optional<std::string> variant;                         // handed to the hub's file table
    std::function<bool(const std::filesystem::path&)> complete; // whether a folder already holds the set
    std::string downloadingLine;                                // logged before the hub download
};

// The model set's repository folder under the models root. Not forced, a complete folder is
// returned at once, logged as "<name> models already present at: <path>", without a request or a
// progress call; forced, the folder is removed first (a failure to remove is ignored). Otherwise
// the hub downloads the set ("Successfully downloaded <name> models" afterwards); its errors pass
// through.
std::filesystem::path downloadModelSet(const ModelSetDownload& set, bool force, const ModelSetLoadOptions& options,
                                       const AppLogger& logger);

} // namespace norvox
