/*
 * Downloads an asset to a destination path, or fetches it straight into memory. ensure returns
 * early when an existing file is acceptable; otherwise it takes one of two routes: the body is
 * held in memory and handed to a writer, or the session's temporary file is handed to a mover. On
 * both routes the status and the error-page check come before the writer or mover runs, so a
 * refused response doesn't touch an existing destination. fetchData checks the status only.
 */
#include "Norvox/Foundation/AssetDownloader.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"

#include <span>
#include <utility>

namespace norvox {
namespace fs = std::filesystem;
namespace {

// No time-out of its own: the request keeps the default idle limit.
platform::net::Request requestFor(const platform::net::Url& url) { return platform::net::Request(url); }

// Only 200 to 299 pass, so an unfollowed redirect or a 304 is thrown as an error as well.
void requireSuccess(const platform::net::HttpResponse& response, const std::string& description) {
    int status = response.statusCode();
    if (status < 200 || status > 299) throw AssetDownloader::Error::invalidResponse(description, status);
}

std::string lowercased(std::string_view text) {
    std::string result(text);
    // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
    // values, which bytes above 127 can have as plain char.
    for (auto& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// An error page dressed as success: an HTML content type, an empty body, or a body that
// begins with an HTML document.
bool isErrorPage(const platform::net::HttpResponse& response, std::string_view head, std::uint64_t size) {
    if (size == 0) return true;
    // Searches within the lowercased value because the header may carry parameters, as in
    // "Text/HTML; charset=utf-8".
    if (auto type = response.value("Content-Type"); type && lowercased(*type).find("text/html") != std::string::npos) {
        return true;
    }
    // Leading whitespace is skipped, so "\n <HTML>" is still recognised. When nothing else is
    // found the position is npos, and substr would throw on it, hence the empty view.
    auto start = head.find_first_not_of(" \t\r\n\f\v");
    auto text = lowercased(start == std::string_view::npos ? std::string_view{} : head.substr(start));
    return text.starts_with("<!doctype html") || text.starts_with("<html");
}

void refuseErrorPage(const platform::net::HttpResponse& response, std::string_view head, std::uint64_t size,
                     const std::string& description) {
    if (isErrorPage(response, head, size)) {
        // The error carries the actual status, so it can report a success code such as 200.
        throw AssetDownloader::Error::invalidResponse(description, response.statusCode());
    }
}

// Whether the destination is there, following a link as opening it would.
bool destinationExists(platform::files::FileSystem& files, const fs::path& path) {
    try {
        // A failed query counts as absent, so ensure goes on to download instead of stopping here.
        return files.status(path, platform::files::FollowLinks::yes).has_value();
    } catch (const platform::PlatformError&) {
        return false;
    }
}

// The file's first 512 bytes and its size.
std::pair<std::string, std::uint64_t> headAndSizeOf(platform::files::FileSystem& files, const fs::path& file) {
    auto opened = files.open(file, {.access = platform::files::Access::read});
    std::string head(512, '\0');
    // Cut to the number of bytes read, so a short file doesn't leave trailing zero bytes in the
    // head.
    head.resize(opened->read(std::as_writable_bytes(std::span(head))));
    return {head, opened->status().size};
}

// Removes the session's temporary file unless the mover took it.
struct DownloadedFile {
    platform::files::FileSystem& files;
    fs::path path;
    ~DownloadedFile() {
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // program. After a successful move the path is normally gone, and a failure here is
        // expected.
        try {
            files.remove(path);
        } catch (const platform::PlatformError&) {
            // Moved away already, or a stray file in the temporary folder.
        }
    }
};

} // namespace

AssetDownloader::Error::Error(std::string description, int statusCode)
    : LocalizedError("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                     description),
      description_(std::move(description)), statusCode_(statusCode) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description, int statusCode) {
    return Error(std::move(description), statusCode);
}

AssetDownloader::DataWriter AssetDownloader::defaultDataWriter(platform::files::FileSystem& files) {
    // Captures the file system by reference, so it must outlive the returned writer; the same
    // holds for the mover below.
    return [&files](std::span<const std::uint8_t> bytes, const fs::path& destination) {
        platform::files::writeAtomically(files, destination, std::as_bytes(bytes));
    };
}

AssetDownloader::FileMover AssetDownloader::defaultFileMover(platform::files::FileSystem& files) {
    // The status is taken without following links, so a link to a folder isn't treated as a folder
    // and the contents behind it aren't deleted.
    return [&files](const fs::path& temporary, const fs::path& destination) {
        // A folder cannot be replaced by a rename; it goes first, as a plain move would.
        if (auto status = files.status(destination, platform::files::FollowLinks::no);
            status && status->type == platform::files::FileType::directory) {
            platform::files::removeAll(files, destination);
        }
        platform::files::renameOver(files, temporary, destination);
    };
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, platform::files::FileSystem& files,
                                 const platform::net::Session& session, const AppLogger& logger,
                                 const platform::CancellationToken& token) {
    const auto& destination = descriptor.destinationURL;
    // Existence is the only test; the content of the file already there is not examined.
    if (descriptor.skipIfExists && destinationExists(files, destination)) return destination;
    // A bare file name has no parent path and needs no folder.
    if (destination.has_parent_path()) platform::files::createDirectories(files, destination.parent_path());
    logger.info("Downloading " + descriptor.description + "\u2026");

    const auto request = requestFor(descriptor.remoteURL);
    const auto& mode = descriptor.transferMode;
    if (mode.kind() == TransferMode::Kind::data) {
        auto result = session.data(request, token);
        requireSuccess(result.response, descriptor.description);
        // A view into the body, which stays alive in result, so the check copies nothing.
        std::string_view head(reinterpret_cast<const char*>(result.body.data()),
                              std::min<std::size_t>(result.body.size(), 512));
        refuseErrorPage(result.response, head, result.body.size(), descriptor.description);
        mode.writer()(result.body, destination);
    } else {
        auto result = session.download(request, token);
        // Declared right after the download so that a throw from any later check or from the mover
        // still removes the temporary file.
        const DownloadedFile temporary{files, result.location};
        requireSuccess(result.response, descriptor.description);
        const auto [head, size] = headAndSizeOf(files, result.location);
        refuseErrorPage(result.response, head, size, descriptor.description);
        mode.mover()(result.location, destination);
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

std::vector<std::uint8_t> AssetDownloader::fetchData(const platform::net::Url& url, const std::string& description,
                                                     const platform::net::Session& session, const AppLogger& logger,
                                                     const platform::CancellationToken& token) {
    logger.debug("Fetching " + description + " from " + url.absoluteString());
    auto result = session.data(requestFor(url), token);
    requireSuccess(result.response, description);
    // The move is needed because body is a member of result, not a local variable, and would
    // otherwise be copied.
    return std::move(result.body);
}

} // namespace norvox
