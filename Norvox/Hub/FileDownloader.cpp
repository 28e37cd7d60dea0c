/*
 * Downloads one file over HTTP into a partial file that later attempts can continue, and fetches
 * small bodies into memory. download picks the partial path and lets RetryPolicy run attempt. An
 * attempt first decides from the bytes on disk and the stored validator whether to resume, start
 * over or accept what is there, then streams, checks the status and checks the file. Those two
 * files are the state handed from one attempt to the next, so the validator must describe exactly
 * the bytes beside it. Failures leave as exceptions, and whether the partial file survives one
 * decides whether the next attempt resumes.
 */
#include "Norvox/Hub/FileDownloader.hpp"

#include "Norvox/Hub/AsciiLowercase.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/HFClient.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "Norvox/Hub/StreamingDownloadDelegate.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/TemporaryFile.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/net/Session.hpp"

#include <algorithm>
#include <cstdint>

namespace norvox {
namespace fs = std::filesystem;
namespace {

// Appends to the whole name instead of replacing the extension: "x.partial" gives
// "x.partial.etag", the ending removeAbandonedValidators looks for.
fs::path validatorFile(const fs::path& partial) { return fs::path(partial.string() + ".etag"); }

void removeQuietly(platform::files::FileSystem& files, const fs::path& file) {
    try {
        files.remove(file);
    } catch (const platform::PlatformError&) {
        // Missing is the usual case; anything else shows when the file is next written.
    }
}

// A missing, unreadable or non-UTF-8 validator gives nullopt, while an empty one gives an empty
// string; attempt refuses to resume in both cases. Trimming keeps a stray line end out of the
// If-Range header.
std::optional<std::string> readValidator(platform::files::FileSystem& files, const fs::path& file) {
    try {
        auto text = platform::files::readText(files, file);
        if (!platform::unicode::isValidUtf8(text)) return std::nullopt;
        return platform::unicode::trimmed(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

DownloadError rateLimitedWhile(const std::string& what, int status) {
    return DownloadError::rateLimited(status, "Rate limited while " + what + " (HTTP " + std::to_string(status) + ")");
}

// Throws the rate-limit error, wrapped with the server's delay when it gave one.
[[noreturn]] void throwRateLimited(const std::string& what, const platform::net::HttpResponse& response,
                                   const ModelHub& hub) {
    auto error = rateLimitedWhile(what, response.statusCode());
    // Retry-After may hold a date, which becomes a delay only when compared with the current time,
    // here the hub's clock.
    if (auto delay = HFClient::retryAfter(response, hub.clock().now())) {
        throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *delay);
    }
    throw error;
}

std::exception_ptr httpStatusError(int status) {
    return std::make_exception_ptr(platform::PlatformError("HTTP", status));
}

// The first 512 bytes of the file; nothing when it cannot be read.
std::vector<std::uint8_t> headOf(platform::files::FileSystem& files, const fs::path& file) {
    std::vector<std::uint8_t> head(512);
    try {
        auto opened = files.open(file, {.access = platform::files::Access::read});
        // Cuts the buffer to the bytes really read, so a file shorter than 512 bytes is not judged
        // with trailing zeros.
        head.resize(opened->read(std::as_writable_bytes(std::span(head))));
    } catch (const platform::PlatformError&) {
        head.clear();
    }
    return head;
}

// Builds a separate session even without a configuration, copying the hub session's.
// streamDownload invalidates its session at the end, which must not happen to the one the hub
// shares.
platform::net::Session sessionFor(const platform::net::Session& hubSession,
                                  const std::optional<platform::net::SessionConfiguration>& configuration) {
    return platform::net::Session(configuration ? *configuration : hubSession.configuration());
}

} // namespace

const AppLogger& FileDownloader::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Gives 0 for a missing file, an empty one and one whose status fails; callers treat all three as
// having no bytes. The clamp keeps a huge unsigned size from turning negative.
std::int64_t FileDownloader::fileSize(platform::files::FileSystem& files, const fs::path& file) {
    try {
        auto status = files.status(file, platform::files::FollowLinks::yes);
        return status ? static_cast<std::int64_t>(std::min<std::uint64_t>(status->size, INT64_MAX)) : 0;
    } catch (const platform::PlatformError&) {
        return 0;
    }
}

void FileDownloader::clearPartialDownload(platform::files::FileSystem& files, const fs::path& partial) {
    // The bytes go first: a stop between the two steps leaves a validator without bytes, which
    // attempt reads as nothing to resume.
    removeQuietly(files, partial);
    removeQuietly(files, validatorFile(partial));
}

std::size_t FileDownloader::removeAbandonedValidators(platform::files::FileSystem& files, const fs::path& folder) {
    try {
        return platform::files::TemporaryFile::removeAbandoned(
            files, folder, [](const std::string& target) { return target.ends_with(".partial.etag"); });
    } catch (const platform::PlatformError&) {
        return 0; // a folder not made yet holds none
    }
}

// A strong tag such as "abc" is returned with its quotes, which attempt later uses to tell a tag
// from a date. A weak tag (W/"abc") is passed over, leaving the date if content is checked and
// nullopt if not.
std::optional<std::string> FileDownloader::resumeValidator(const platform::net::HttpResponse& response,
                                                           bool checkedByContent) {
    if (auto tag = response.value("ETag"); tag && !tag->starts_with("W/")) return tag;
    // A date tells two versions written within one second apart no better than a weak tag: it
    // guards a resume only where the finished file is checked against its content id anyway.
    return checkedByContent ? response.value("Last-Modified") : std::nullopt;
}

fs::path FileDownloader::download(const Options& options, const platform::CancellationToken& token) {
    // Chosen once, outside the retry loop, so that each attempt finds the bytes of the one before.
    // With the random default name, a later call cannot resume them; that needs
    // options.partialFile.
    auto partial = options.partialFile.value_or(platform::paths::temporaryDirectory() /
                                                (platform::Uuid::random().string() + ".partial"));
    return RetryPolicy::withRetry(
        options.path, options.maxAttempts, options.minBackoff, logger(),
        [&](int number) { return attempt(options, partial, number, token); }, token,
        ModelHub::orStandard(options.hub).sleeper());
}

fs::path FileDownloader::attempt(const Options& options, const fs::path& partial, int number,
                                 const platform::CancellationToken& token) {
    const auto& hub = ModelHub::orStandard(options.hub);
    // Asked on each attempt, so going offline during a retry wait stops the next attempt before it
    // touches the network or the disk.
    if (hub.isOffline()) throw DownloadError::networkDisabled("download(" + options.path + ")");
    auto& files = options.fileSystem.get();
    // A copy, because the range headers belong to this attempt alone; a later one may have to
    // start from zero.
    auto request = options.request;
    const auto validator = validatorFile(partial);
    const auto size = fileSize(files, partial);
    const auto stored = readValidator(files, validator);
    std::int64_t offset = 0;
    if (!stored) {
        // Bytes without a validator cannot be tied to a version of the remote file, so they are
        // dropped rather than continued.
        if (size > 0) clearPartialDownload(files, partial);
    } else if (size == 0) {
        // Nothing to resume.
    } else if (stored->empty() || (!stored->starts_with('"') && !options.verifyContent)) {
        // No validator, or a date stored for a file that is not checked by content (as an
        // earlier version kept): not enough to join two parts by.
        clearPartialDownload(files, partial);
    } else if (options.expectedSize < 1 || size < options.expectedSize) {
        // Byte positions count from zero: 1000 bytes on disk are positions 0 to 999, so
        // "bytes=1000-" asks for exactly the missing rest.
        request.setValue("bytes=" + std::to_string(size) + "-", "Range");
        // If the remote file has changed, If-Range makes the server send all of it with status 200
        // instead of a tail that would not fit the bytes on disk.
        request.setValue(*stored, "If-Range");
        logger().info("Resuming " + options.path + " from byte " + std::to_string(size) + " (attempt " +
                      std::to_string(number) + ")");
        // Set only together with the two headers, so the offset given to the delegate matches the
        // range asked for.
        offset = size;
    } else {
        // At least the listed size is already on disk, so no request may be needed. With 5000
        // bytes expected, a file of 5000 is checked and returned at once; one of 5200 fails the
        // size check and is cleared.
        try {
            validateDownloadedArtifact(files, partial, nullptr, options.path, options.expectedSize);
            if (options.verifyContent) options.verifyContent(partial);
            removeQuietly(files, validator);
            return partial;
        } catch (const DownloadError&) {
            // The same attempt then goes on to a full transfer: offset is still 0 and no range
            // header was set.
            clearPartialDownload(files, partial);
        }
    }

    // Handed to the delegate as onResponse, to store the validator of the content being received
    // so that an interrupted transfer can be resumed.
    auto keepValidatorCurrent = [&](const platform::net::HttpResponse& response) {
        int status = response.statusCode();
        // A 206 continues the version whose validator is already stored, and an error status does
        // not describe the file. Other 2xx answers bring new content and need a new validator.
        if (status == 206 || status < 200 || status > 299) return;
        if (auto value = resumeValidator(response, static_cast<bool>(options.verifyContent))) {
            try {
                platform::files::writeAtomically(files, validator, *value);
            } catch (const std::exception&) {
                // The old validator must not stay to describe the new bytes: without one the
                // next attempt simply starts from zero.
                removeQuietly(files, validator);
            }
        } else {
            // Keeping the old validator here would let the next attempt ask for the rest of the
            // new content under the old version's tag.
            removeQuietly(files, validator);
        }
    };
    const auto response = [&] {
        try {
            return streamDownload(request, files, partial, offset, options.expectedSize, options.path,
                                  options.config.minStallBytes, options.config.stallWindow, hub.httpSession(),
                                  options.configuration, options.onProgress, keepValidatorCurrent, token);
        } catch (const DownloadError& error) {
            // A range from the wrong offset or a body past the listed size: nothing of the
            // partial file can be trusted, so the next attempt starts from zero.
            if (error.errorCase() == DownloadError::Case::invalidArtifact) clearPartialDownload(files, partial);
            // Other errors, such as a stall, keep the partial file and its validator, so the next
            // attempt can continue from there.
            throw;
        }
    }();
    int status = response.statusCode();
    // Tested before the general status check, which would lose the server's delay. The partial
    // file stays for the retry.
    if (status == 429 || status == 503) throwRateLimited("downloading " + options.path, response, hub);
    if (status == 416) {
        // Without this the next attempt would find the same size and send the same refused range
        // again.
        clearPartialDownload(files, partial);
        throw DownloadError::invalidArtifact(options.path, "server rejected resume range (416)");
    }
    if (status == 404) throw DownloadError::notFound(options.path, options.request.url.absoluteString());
    if (status < 200 || status > 299) throw DownloadError::downloadFailed(options.path, httpStatusError(status));
    try {
        validateDownloadedArtifact(files, partial, &response, options.path, options.expectedSize);
        if (options.verifyContent) options.verifyContent(partial);
    } catch (...) {
        // Clears on any exception, including one from verifyContent that is not a DownloadError. A
        // bad file of unknown size would otherwise be resumed from its end.
        clearPartialDownload(files, partial);
        throw;
    }
    removeQuietly(files, validator);
    return partial;
}

platform::net::HttpResponse FileDownloader::streamDownload(
    const platform::net::Request& request, platform::files::FileSystem& files, const fs::path& destination,
    std::int64_t resumeOffset, std::int64_t expectedSize, const std::string& path, std::int64_t minStallBytes,
    double stallWindow, const platform::net::Session& hubSession,
    const std::optional<platform::net::SessionConfiguration>& configuration, OnProgress onProgress,
    std::function<void(const platform::net::HttpResponse&)> onResponse, const platform::CancellationToken& token) {
    // Shared, because the cancel callback holds the delegate too and must find it alive whenever
    // it runs.
    auto delegate =
        std::make_shared<StreamingDownloadDelegate>(files, destination, resumeOffset, expectedSize, path, minStallBytes,
                                                    stallWindow, std::move(onProgress), std::move(onResponse));
    auto session = sessionFor(hubSession, configuration);
    StreamingDownloadDelegate::Completion completion;
    auto result = completion.get_future();
    {
        auto registration = token.onCancel([delegate] { delegate->cancelAwaiting(); });
        auto task = session.dataTask(request, delegate);
        // The promise and the task must be in place before resume, since the delegate's callbacks
        // can start right after it.
        delegate->attach(std::move(completion), task);
        task.resume();
        // Only waits: get would rethrow a failed transfer here and skip closing the session. The
        // error comes out of get below, after the session is closed.
        result.wait();
    }
    session.finishTasksAndInvalidate();
    return result.get();
}

std::vector<std::uint8_t>
FileDownloader::fetchData(const ModelHub& hub, const platform::net::Url& url, const std::string& description,
                          int maxAttempts, double minBackoff,
                          const std::optional<platform::net::SessionConfiguration>& configuration,
                          const platform::CancellationToken& token) {
    platform::net::Request request(url);
    request.timeoutInterval = 1800;
    hub.authorize(request);
    // The hub's own session can be used directly here, because nothing in this method invalidates
    // it.
    auto session = configuration ? platform::net::Session(*configuration) : hub.httpSession();
    return RetryPolicy::withRetry(
        description, maxAttempts, minBackoff, logger(),
        [&](int) {
            if (hub.isOffline()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
            auto result = session.data(request, token);
            int status = result.response.statusCode();
            if (status == 429 || status == 503) throwRateLimited("fetching " + description, result.response, hub);
            if (status == 404) throw DownloadError::notFound(description, url.absoluteString());
            if (status < 200 || status > 299) throw DownloadError::downloadFailed(description, httpStatusError(status));
            if (auto type = result.response.value("Content-Type")) {
                auto lowered = asciiLowercased(*type);
                // Media types ignore case and may carry parameters, so "Text/HTML; charset=utf-8"
                // has to match as well.
                if (lowered.find("text/html") != std::string::npos) {
                    throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + lowered);
                }
            }
            if (result.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
            // Catches a page sent with a missing or different Content-Type.
            if (HFClient::looksLikeHTML(result.body)) {
                throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
            }
            // A member of a local object is not moved on return by itself; without std::move the
            // whole body would be copied.
            return std::move(result.body);
        },
        token, hub.sleeper());
}

// The size comparison comes last, so an HTML page in place of a large file is reported as HTML and
// not as a size mismatch. `response` is null when a file already on disk is checked, and then the
// header test is skipped.
void FileDownloader::validateDownloadedArtifact(platform::files::FileSystem& files, const fs::path& file,
                                                const platform::net::HttpResponse* response, const std::string& path,
                                                std::int64_t expectedSize) {
    if (response) {
        if (auto type = response->value("Content-Type")) {
            auto lowered = asciiLowercased(*type);
            if (lowered.find("text/html") != std::string::npos) {
                throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lowered);
            }
        }
    }
    const auto size = fileSize(files, file);
    if (size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    if (auto head = headOf(files, file); HFClient::looksLikeHTML(head)) {
        throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
    // An expected size below 1, such as the default -1, means unknown and leaves only the
    // emptiness and HTML checks.
    if (expectedSize >= 1 && size != expectedSize) {
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
    }
}

} // namespace norvox
