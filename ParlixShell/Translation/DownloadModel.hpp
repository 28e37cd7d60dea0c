#pragma once

#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// A model package manifest: a fixed set of files fetched from one pinned base address, each
// accepted only with exactly the size and SHA-256 digest promised here. A value type.
struct DownloadModel {
    struct File {
        std::string name;       // one path component
        std::int64_t bytes = 0; // the exact size
        std::string sha256;     // 64 lower-case hexadecimal digits

        friend bool operator==(const File&, const File&) = default;
    };

    std::string version;     // names the package and its pinned revision, and the staging folder
    std::string source;      // where the package comes from, for people; no rule reads it
    std::string baseURL;     // every file name is appended to it as one path component
    std::vector<File> files; // in download order
    std::optional<std::vector<std::string>> redirectHosts; // extra hosts a download may be sent to; ".x" is a suffix

    friend bool operator==(const DownloadModel&, const DownloadModel&) = default;

    // The JSON form: "version", "source", "baseURL", "files" (each with "name", "bytes" as an
    // integer and "sha256") and an optional "redirectHosts". Decoding throws
    // platform::LocalizedError naming the first missing or mistyped key.
    static DownloadModel fromJson(std::string_view json);
    std::string toJson() const;

    // Throws ModelDownloadFailure (invalidManifest) unless the manifest is safe to act on: an
    // https base address (plain http only for a loopback host and only when allowed) without
    // user, password, query or fragment; at least one file; unique plain file names; a version
    // usable as a folder name; positive sizes and lower-case hexadecimal digests.
    void validate(bool allowLoopback) const;

    // Whether the file on disk is exactly the entry: a regular file (a symbolic link never is),
    // of the entry's size, with its digest. Throws platform::PlatformError when a file of the
    // right kind cannot be opened or read.
    static bool verify(const std::filesystem::path& path, const File& file,
                       platform::files::FileSystem& files = platform::files::FileSystem::standard());

    // The sum of all file sizes.
    std::int64_t totalBytes() const;
};

} // namespace parlix
