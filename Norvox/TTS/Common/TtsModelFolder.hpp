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
#include <vector>

// The repository folder of a speech-synthesis model set: "<models root>/<repository folder>",
// downloaded from the hub unless every required file is already there. The models root is the
// caller's directory as given, else the speech-synthesis cache + "Models", made when missing.
namespace norvox::TtsModelFolder {

// Makes an engine's error from a failed download's description.
using DownloadErrorFactory = std::function<std::exception_ptr(std::string_view description)>;

struct Request {
    Repo repo = Repo::kokoro;
    std::optional<std::string> variant;     // handed to the hub's file table
    std::vector<std::string> requiredFiles; // relative to the repository folder
    std::optional<std::filesystem::path> directory;
    std::optional<std::string> presentLine; // logged with the folder appended when complete
    std::string downloadingLine;            // logged before the download
    // Runs on the folder after a download, for files the hub's table leaves out; unmapped.
    std::function<void(const std::filesystem::path&)> afterDownload = {};
};

// The models root for `directory`; made (with the cache root) only when no directory is given.
std::filesystem::path modelsRoot(platform::files::FileSystem& files,
                                 const std::optional<std::filesystem::path>& directory);

// Whether every one of `names` lies in `folder`.
bool holdsAll(platform::files::FileSystem& files, const std::filesystem::path& folder,
              const std::vector<std::string>& names);

// The repository folder, downloaded with the options' progress, cancellation and file system
// when a file is missing. A failed download, cancellation included, is thrown as
// `makeError(description)` (as the hub's own error without a factory); folder creation errors
// pass through.
std::filesystem::path ensure(const Request& request, const ModelSetLoadOptions& options, const AppLogger& logger,
                             const DownloadErrorFactory& makeError);

// The factory throwing `Error::downloadFailed(description)`.
template <typename Error> DownloadErrorFactory downloadFailedAs() {
    return [](std::string_view description) {
        return std::make_exception_ptr(Error::downloadFailed(std::string(description)));
    };
}

} // namespace norvox::TtsModelFolder
