#pragma once

#include "Norvox/Hub/DownloadConfig.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace parlix {

class I18n;

// Puts a whisper model file into the user's model folder from the public repository of whisper
// model files on the model hub, through the speech package's hub client: the repository root's
// listing names the file's size and content id, the file is downloaded beside its destination
// (an interrupted download resumes), checked against that content id and moved into place with
// one rename, so the folder never holds a partial or unchecked model under the model's name.
// A listing that gives no content id for the file is refused: an unchecked model is never kept.
// The hub's address is the package's (ModelRegistry), so tests point it at a loopback hub.
//
// Static members only; fetches of different files may run at once, a second fetch of the same
// file must wait for the first (they share the partial file).
class WhisperModelFetch {
public:
    WhisperModelFetch() = delete;

    struct Options {
        std::string repository = "ggerganov/whisper.cpp"; // hub repository holding the model files at its root
        std::string revision = "main";                    // its revision
        std::filesystem::path folder;                     // where the file goes; empty: Transcriber::modelsDirectory()
        // The file layer the download writes through; must outlive the call.
        std::reference_wrapper<platform::files::FileSystem> fileSystem = platform::files::FileSystem::standard();
        // The time limits and stall watchdog of the whole fetch: the listing's and the file's.
        norvox::DownloadConfig config = norvox::DownloadConfig::defaultValue();
    };

    // Whole percent of the file downloaded so far (0...100), called from the fetching thread.
    using Progress = std::function<void(int percent)>;

    // Fetches the model file `name` (one of the settings' whisper model files) and gives its
    // path. Throws the hub's DownloadError (offline, refused, wrong content) or a file error.
    static std::filesystem::path fetch(const std::string& name, const Options& options, const Progress& progress = {},
                                       const platform::CancellationToken& token = platform::CancellationToken::none());

    // The address a person downloads the file from by hand.
    static std::string sourceAddress(const std::string& name, const Options& options);
    // The folder the file goes to.
    static std::filesystem::path folder(const Options& options);
    // The interface's notice that the file is missing: its name, where to put it and where to get it.
    static std::string missingNotice(const I18n& i18n, const std::string& name, const Options& options);
};

} // namespace parlix
