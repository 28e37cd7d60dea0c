#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/DownloadConfig.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/net/HttpResponse.hpp"
#include "platform/net/Request.hpp"
#include "platform/net/Session.hpp"
#include "platform/net/SessionConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

class ModelHub;

// Moves single files from the hub to disk: downloads into a partial file beside the
// destination, resumes an interrupted transfer with a Range request guarded by the stored
// validator ("<partial>.etag": a strong ETag, or Last-Modified when `verifyContent` checks the
// finished file; a partial answer must carry it back), watches for stalls, checks the finished file (HTML, empty,
// size) and retries through RetryPolicy. Also fetches small bodies into memory. Static
// members only; transfers share nothing but the watchdog queue and the logger, so any number
// may run at once (each with its own partial file).
class FileDownloader {
public:
    FileDownloader() = delete;

    // (bytes in the partial file so far, expected total or -1); called from the transfer's thread.
    using OnProgress = std::function<void(std::int64_t, std::int64_t)>;

    struct Options {
        // `files` keeps the partial file and its validator; it must outlive the call.
        Options(platform::net::Request r, platform::files::FileSystem& files)
            : request(std::move(r)), fileSystem(files) {}

        platform::net::Request request;                         // address, time-out, authorisation
        std::string path;                                       // names the file in messages and retry labels
        std::int64_t expectedSize = -1;                         // listed size (bytes); below 1 means unknown
        std::optional<std::filesystem::path> partialFile;       // default: "<UUID>.partial" in the temporary folder
        OnProgress onProgress;                                  // optional
        int maxAttempts = 4;                                    // total attempts (count)
        double minBackoff = 1.0;                                // wait before the second attempt (seconds)
        DownloadConfig config = DownloadConfig::defaultValue(); // minStallBytes and stallWindow are read
        std::optional<platform::net::SessionConfiguration> configuration; // default: the hub session's
        // Run on every file that passed the artifact check; an error (DownloadError::invalidArtifact
        // to have it retried) deletes the partial file and fails the attempt.
        std::function<void(const std::filesystem::path&)> verifyContent;
        std::reference_wrapper<platform::files::FileSystem> fileSystem;
        // The hub whose offline switch, session, retry sleeper and clock the transfer uses
        // (null: the standard hub); must outlive the call.
        const ModelHub* hub = nullptr;
    };

    // The complete, validated file, which is the partial file itself; the caller moves it.
    static std::filesystem::path
    download(const Options& options, const platform::CancellationToken& token = platform::CancellationToken::none());

    // One transfer into `destination` (a file of `files`) on a session of its own; gives the
    // final response. `expectedSize` (below 1: unknown) bounds the file and the resumed range.
    static platform::net::HttpResponse
    streamDownload(const platform::net::Request& request, platform::files::FileSystem& files,
                   const std::filesystem::path& destination, std::int64_t resumeOffset, std::int64_t expectedSize,
                   const std::string& path, std::int64_t minStallBytes, double stallWindow,
                   const platform::net::Session& hubSession,
                   const std::optional<platform::net::SessionConfiguration>& configuration, OnProgress onProgress,
                   std::function<void(const platform::net::HttpResponse&)> onResponse,
                   const platform::CancellationToken& token = platform::CancellationToken::none());

    // A small body in memory, with the status, HTML and emptiness checks and retries, through
    // `hub` (its offline switch, token origin, session and sleeper).
    static std::vector<std::uint8_t>
    fetchData(const ModelHub& hub, const platform::net::Url& url, const std::string& description, int maxAttempts,
              double minBackoff, const std::optional<platform::net::SessionConfiguration>& configuration = std::nullopt,
              const platform::CancellationToken& token = platform::CancellationToken::none());

    // Throws DownloadError::invalidArtifact when the file is HTML, empty or of the wrong size.
    static void validateDownloadedArtifact(platform::files::FileSystem& files, const std::filesystem::path& file,
                                           const platform::net::HttpResponse* response, const std::string& path,
                                           std::int64_t expectedSize);

    // Removes the temporary files that writers of validator files left in `folder` when they
    // were killed (".<name>.partial.etag.<UUID>.tmp", unlocked); gives how many. Failures are
    // ignored: a leftover is never read as a validator.
    static std::size_t removeAbandonedValidators(platform::files::FileSystem& files,
                                                 const std::filesystem::path& folder);

    // Category "DownloadUtils".
    static const AppLogger& logger();

private:
    static std::filesystem::path attempt(const Options& options, const std::filesystem::path& partial, int attempt,
                                         const platform::CancellationToken& token);
    static std::int64_t fileSize(platform::files::FileSystem& files, const std::filesystem::path& file);
    static void clearPartialDownload(platform::files::FileSystem& files, const std::filesystem::path& partial);
    static std::optional<std::string> resumeValidator(const platform::net::HttpResponse& response,
                                                      bool checkedByContent);
};

} // namespace norvox
