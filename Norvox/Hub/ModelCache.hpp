#pragma once

#include "Norvox/Hub/RemoteFile.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/crypto/Hasher.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvox {

// Keeps the local cache of downloaded models healthy: one folder per repository below the
// models root, a revision marker ".norvox-revision" for pinned revisions, adoption of an
// unmarked folder by content hash, completeness and compiled-layout checks, purging, and
// the size diagnosis. Synchronous routines over the file system it is given, holding nothing
// else, so any number of calls may run at once; callers serialise the work on one folder (see
// RepositoryLock). File-system failures are platform::PlatformError in the POSIX domain,
// passed on unchanged.
class ModelCache {
public:
    // Works on `files`, which must outlive the cache object.
    explicit ModelCache(platform::files::FileSystem& files) : files_(files) {}

    static constexpr const char* revisionMarker = ".norvox-revision";

    struct LegacyContents {
        std::set<std::string> bundles; // ".mlmodelc" folders ("" for the folder itself)
        std::set<std::string> files;   // regular files outside them
    };

    struct Attributes {
        platform::files::FileType type;
        std::optional<std::uint64_t> size; // regular files only
    };

    // Makes the folder exist and fit the revision: keeps it when its marker names the revision
    // (or, for "main", when it has none); otherwise empties it and writes the marker of a
    // pinned revision.
    void prepareForDownload(const std::filesystem::path& folder, const std::string& revision) const;
    // What an unmarked folder of a pinned revision holds; none when there is nothing to adopt.
    std::optional<LegacyContents> legacyCacheContents(const std::filesystem::path& folder,
                                                      const std::string& revision) const;
    // Keeps the local files whose content the listing vouches for, removes the rest, writes the marker.
    void adoptLegacyCache(const std::filesystem::path& folder, const std::string& revision,
                          const std::vector<RemoteFile>& files, const std::optional<std::string>& subPath) const;
    // Whether the local file has the listed size and content id.
    bool hasMatchingContent(const RemoteFile& remote, const std::filesystem::path& location) const;
    // Feeds the file to `hasher` (possibly pre-fed) and gives the digest in lower-case hex.
    std::string hashFile(const std::filesystem::path& location, platform::crypto::Hasher& hasher) const;
    // Whether `id` has the length of its kind's digest and only hex digits (any letter case).
    static bool isWellFormed(const RemoteFile::ContentID& id);
    // Whether `id` is well formed for its kind and equals the digest of the file's `size` bytes.
    bool contentMatches(const RemoteFile::ContentID& id, const std::filesystem::path& location,
                        std::uint64_t size) const;

    // Names with nothing at folder/name, sorted.
    std::vector<std::string> missingModels(const std::filesystem::path& folder,
                                           const std::set<std::string>& models) const;
    // Required names that are missing or, for ".mlmodelc" bundles, invalid or holding a ".partial" file; sorted.
    std::vector<std::string> incompleteFiles(const std::filesystem::path& folder,
                                             const std::set<std::string>& requiredFiles) const;
    // Throws DownloadError::modelNotFound with the first missing name.
    void verifyModelsPresent(const std::filesystem::path& folder, const std::set<std::string>& models) const;
    // Throws the file domain's errors 4 or 259 unless the location is a folder holding "coremldata.bin".
    void validateCompiledModelLayout(const std::filesystem::path& location, const std::string& name) const;
    // Creates the folder path, removing plain files that block it, but only below `modelsRoot`:
    // nothing at or above the models root is ever deleted.
    void createDirectoryRobustly(const std::filesystem::path& target, const std::filesystem::path& modelsRoot) const;
    // Deletes a folder after a failed load; never throws. The folder is first moved aside, so
    // nothing of it stays at its path even when some file cannot be deleted. False when
    // something could not be removed from the folder's path.
    bool purgeCorruptedCache(const std::filesystem::path& folder) const;
    // "<relative path> (<local>/<listed> bytes)" for local files smaller than listed; sorted.
    std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const std::filesystem::path& folder,
                                             const std::optional<std::string>& subPath) const;
    // Whether the error means that a file does not exist (ENOENT, or the file domain's 4 or 260,
    // here or along its underlying errors).
    static bool isMissingFile(const std::exception_ptr& error);
    // The item's own attributes (a link is not followed); none when it does not exist.
    std::optional<Attributes> attributesIfPresent(const std::filesystem::path& location) const;

    // The path of a listed file relative to a repository's subfolder (the path itself when it
    // lies outside it).
    static std::string relativePath(const std::string& path, const std::optional<std::string>& subPath);

private:
    bool itemExists(const std::filesystem::path& path) const;
    bool isDirectory(const std::filesystem::path& path) const;
    bool holdsPartialFile(const std::filesystem::path& folder) const;

    platform::files::FileSystem& files_;
};

} // namespace norvox
