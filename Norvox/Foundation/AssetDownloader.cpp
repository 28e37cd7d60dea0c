#include "Norvox/Foundation/AssetDownloader.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Uuid.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace norvox {
namespace fs = std::filesystem;
namespace {

// No time-out of its own: the request keeps the default idle limit.
platform::net::Request requestFor(const platform::net::Url& url) { return platform::net::Request(url); }

void requireSuccess(const platform::net::HttpResponse& response, const std::string& description) {
    int status = response.statusCode();
    if (status < 200 || status > 299) throw AssetDownloader::Error::invalidResponse(description, status);
}

std::string lowercased(std::string_view text) {
    std::string result(text);
    for (auto& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// An error page dressed as success: an HTML content type, an empty body, or a body that
// begins with an HTML document.
bool isErrorPage(const platform::net::HttpResponse& response, std::string_view head, std::uint64_t size) {
    if (size == 0) return true;
    if (auto type = response.value("Content-Type"); type && lowercased(*type).find("text/html") != std::string::npos) {
        return true;
    }
    auto start = head.find_first_not_of(" \t\r\n\f\v");
    auto text = lowercased(start == std::string_view::npos ? std::string_view{} : head.substr(start));
    return text.starts_with("<!doctype html") || text.starts_with("<html");
}

void refuseErrorPage(const platform::net::HttpResponse& response, std::string_view head, std::uint64_t size,
                     const std::string& description) {
    if (isErrorPage(response, head, size)) {
        throw AssetDownloader::Error::invalidResponse(description, response.statusCode());
    }
}

std::string headOfFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string head(512, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

// Removes the session's temporary file unless the mover took it.
struct TemporaryFile {
    fs::path path;
    ~TemporaryFile() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

void renameOver(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return;
    if (errno != EXDEV) throw platform::PlatformError::posix(errno, to.string());
    // Another file system: copy beside the destination first, so the replacement is still one rename.
    auto staging = to.parent_path() / ("." + to.filename().string() + "." + platform::Uuid::random().string() + ".tmp");
    std::error_code error;
    fs::copy_file(from, staging, fs::copy_options::overwrite_existing, error);
    if (error || std::rename(staging.c_str(), to.c_str()) != 0) {
        int code = error ? error.value() : errno;
        fs::remove(staging, error);
        throw platform::PlatformError::posix(code, to.string());
    }
    fs::remove(from, error);
}

} // namespace

AssetDownloader::Error::Error(std::string description, int statusCode)
    : LocalizedError("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                     description),
      description_(std::move(description)), statusCode_(statusCode) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description, int statusCode) {
    return Error(std::move(description), statusCode);
}

const AssetDownloader::DataWriter& AssetDownloader::defaultDataWriter() {
    static const DataWriter writer = [](std::span<const std::uint8_t> bytes, const fs::path& destination) {
        platform::files::writeAtomically(destination, std::as_bytes(bytes));
    };
    return writer;
}

const AssetDownloader::FileMover& AssetDownloader::defaultFileMover() {
    static const FileMover mover = [](const fs::path& temporary, const fs::path& destination) {
        // A folder cannot be replaced by a rename; it goes first, as a plain move would.
        if (fs::is_directory(fs::symlink_status(destination))) fs::remove_all(destination);
        renameOver(temporary, destination);
    };
    return mover;
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const platform::net::Session& session,
                                 const AppLogger& logger, const platform::CancellationToken& token) {
    const auto& destination = descriptor.destinationURL;
    std::error_code error;
    if (descriptor.skipIfExists && fs::exists(destination, error)) return destination;
    if (destination.has_parent_path()) platform::files::createDirectories(destination.parent_path());
    logger.info("Downloading " + descriptor.description + "\u2026");

    const auto request = requestFor(descriptor.remoteURL);
    const auto& mode = descriptor.transferMode;
    if (mode.kind() == TransferMode::Kind::data) {
        auto result = session.data(request, token);
        requireSuccess(result.response, descriptor.description);
        std::string_view head(reinterpret_cast<const char*>(result.body.data()),
                              std::min<std::size_t>(result.body.size(), 512));
        refuseErrorPage(result.response, head, result.body.size(), descriptor.description);
        mode.writer()(result.body, destination);
    } else {
        auto result = session.download(request, token);
        TemporaryFile temporary{result.location};
        requireSuccess(result.response, descriptor.description);
        refuseErrorPage(result.response, headOfFile(result.location), fs::file_size(result.location),
                        descriptor.description);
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
    return std::move(result.body);
}

} // namespace norvox
