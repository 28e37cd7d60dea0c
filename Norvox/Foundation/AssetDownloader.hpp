#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/core/LocalizedError.hpp"
#include "platform/net/Session.hpp"
#include "platform/net/Url.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// Fetches one file from a URL to a fixed local path, or one small file into memory: the light
// path for single side files next to a model (no retry, no resume, no progress). A body that
// is empty or an HTML page is refused, so an error page is never kept as the asset. Static
// members only; calls keep no shared state and may run at once (for one destination the last
// to finish wins).
class AssetDownloader {
public:
    AssetDownloader() = delete;

    // Hands the fetched body to the destination; called on the caller's thread.
    using DataWriter =
        std::function<void(std::span<const std::uint8_t> bytes, const std::filesystem::path& destination)>;
    using FileMover =
        std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

    // How the fetched bytes reach the destination: the body in memory given to a writer, or a
    // temporary file given to a mover.
    class TransferMode {
    public:
        enum class Kind { data, file };
        static TransferMode data(DataWriter writer) { return TransferMode(Kind::data, std::move(writer), {}); }
        static TransferMode file(FileMover mover) { return TransferMode(Kind::file, {}, std::move(mover)); }
        Kind kind() const { return kind_; }
        const DataWriter& writer() const { return writer_; }
        const FileMover& mover() const { return mover_; }

    private:
        TransferMode(Kind kind, DataWriter writer, FileMover mover)
            : kind_(kind), writer_(std::move(writer)), mover_(std::move(mover)) {}
        Kind kind_;
        DataWriter writer_;
        FileMover mover_;
    };

    // Writes the bytes to a temporary file beside the destination in `files` and renames it over
    // it; `files` must outlive the writer.
    static DataWriter defaultDataWriter(platform::files::FileSystem& files);
    // Renames the temporary file over the destination in `files`, so the old file stays until the
    // new one is in place (copying first when the two are on different file systems); `files`
    // must outlive the mover.
    static FileMover defaultFileMover(platform::files::FileSystem& files);

    struct Descriptor {
        std::string description;              // names the asset in log lines and errors
        platform::net::Url remoteURL;         // where to fetch from
        std::filesystem::path destinationURL; // the local file to produce
        bool skipIfExists;                    // accept an existing destination as it is
        TransferMode transferMode;
    };

    class Error : public platform::LocalizedError {
    public:
        // Status -1 stands for a response that was not an HTTP response.
        static Error invalidResponse(std::string description, int statusCode);
        const std::string& description() const { return description_; }
        int statusCode() const { return statusCode_; }

    private:
        Error(std::string description, int statusCode);
        std::string description_;
        int statusCode_;
    };

    // Makes sure the asset is at the destination and gives its path. The destination is looked
    // for, its folder made and a downloaded temporary file read and removed through `files`.
    static std::filesystem::path ensure(const Descriptor& descriptor, platform::files::FileSystem& files,
                                        const platform::net::Session& session, const AppLogger& logger,
                                        const platform::CancellationToken& token = platform::CancellationToken::none());
    // The body of `url`.
    static std::vector<std::uint8_t>
    fetchData(const platform::net::Url& url, const std::string& description, const platform::net::Session& session,
              const AppLogger& logger, const platform::CancellationToken& token = platform::CancellationToken::none());
};

} // namespace norvox
