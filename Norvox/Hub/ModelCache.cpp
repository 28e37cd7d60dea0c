/*
 * Decides which files of a downloaded model folder may stay on disk, and clears away what belongs
 * to another revision, is left over or blocks a path. The marker file links the steps: adoption
 * hashes the contents of an unmarked pinned folder against the listing and writes the marker last,
 * and preparation then keeps a folder whose marker matches. Adoption has to come before
 * preparation, which empties an unmarked pinned folder. The completeness checks afterwards look
 * only at presence, bundle layout and leftover partial files, without hashing again. No state is
 * held between calls, so whatever one step tells the next lies in the folder itself.
 */
#include "Norvox/Hub/ModelCache.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/AsciiLowercase.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/TemporaryFile.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/crypto/Bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>

namespace norvox {
namespace fs = std::filesystem;
namespace {

// Built on first use; initialisation of a function-local static is thread-safe, so concurrent
// cache calls can share it.
const AppLogger& cacheLogger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Accepts lower-case digits only, so callers lower-case the id first.
bool isHexDigest(const std::string& id, std::size_t length) {
    return id.size() == length &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The bundle a relative path belongs to: the path up to its first ".mlmodelc" component.
std::optional<std::string> bundleOf(const std::string& relative, bool folderIsBundle) {
    // The empty string is the key for "the folder itself is the bundle", the same key
    // legacyCacheContents puts in its bundle set; the two have to agree for adoption to match them
    // up.
    if (folderIsBundle) return std::string();
    std::string prefix;
    // Rebuilds the path component by component and drops empty ones: "a//b.mlmodelc/c/d.bin" gives
    // "a/b.mlmodelc". Stopping at the first match puts a bundle nested in another one under the
    // outer bundle.
    for (std::size_t start = 0; start < relative.size();) {
        auto end = relative.find('/', start);
        auto part = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) {
            prefix += (prefix.empty() ? "" : "/") + part;
            if (part.ends_with(".mlmodelc")) return prefix;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // No component is a bundle, so the path is a loose file, judged on its own during adoption.
    return std::nullopt;
}

// A missing marker and an unreadable one look the same to the caller: a pinned revision then has
// its folder emptied, while "main" keeps it.
std::optional<std::string> readMarker(platform::files::FileSystem& files, const fs::path& folder) {
    try {
        return platform::files::readText(files, folder / ModelCache::revisionMarker);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The trailing newline is why prepareForDownload trims the text before comparing it with the
// revision.
void writeMarker(platform::files::FileSystem& files, const fs::path& folder, const std::string& revision) {
    platform::files::writeAtomically(files, folder / ModelCache::revisionMarker, revision + "\n");
}

// A marker write that a kill cut short leaves its temporary file beside the marker.
void removeAbandonedMarkerWrites(platform::files::FileSystem& files, const fs::path& folder) {
    try {
        platform::files::TemporaryFile::removeAbandoned(
            files, folder, [](const std::string& target) { return target == ModelCache::revisionMarker; });
    } catch (const platform::PlatformError&) {
        // Unlisted, the leftovers stay; none is read as a marker.
    }
}

} // namespace

std::string ModelCache::relativePath(const std::string& path, const std::optional<std::string>& subPath) {
    // The slash is part of the prefix, so subfolder "a" turns "a/b.bin" into "b.bin" but leaves
    // "ab/c.bin" alone.
    if (subPath && path.starts_with(*subPath + "/")) return path.substr(subPath->size() + 1);
    return path;
}

// A path that cannot be examined counts as absent, so callers get a plain answer instead of an
// error.
bool ModelCache::itemExists(const fs::path& path) const {
    try {
        return platform::files::exists(files_, path);
    } catch (const platform::PlatformError&) {
        return false;
    }
}

// Follows links, unlike attributesIfPresent: a link to a folder counts as a folder here.
bool ModelCache::isDirectory(const fs::path& path) const {
    try {
        auto status = files_.status(path, platform::files::FollowLinks::yes);
        return status && status->type == platform::files::FileType::directory;
    } catch (const platform::PlatformError&) {
        return false;
    }
}

// Recurses only into real folders, since attributesIfPresent reports a link as a link; a link
// cycle therefore cannot trap it. Listing errors pass through to incompleteFiles, which handles
// them.
bool ModelCache::holdsPartialFile(const fs::path& folder) const {
    for (const auto& entry : files_.list(folder)) {
        if (entry.extension() == ".partial") return true;
        auto attributes = attributesIfPresent(entry);
        if (attributes && attributes->type == platform::files::FileType::directory && holdsPartialFile(entry))
            return true;
    }
    return false;
}

void ModelCache::prepareForDownload(const fs::path& folder, const std::string& revision) const {
    auto marker = readMarker(files_, folder);
    // A marker "abc\n" is trimmed to "abc" and keeps the folder for revision "abc" only. Moving
    // from a pinned revision to "main" fails this test too, as the old marker names something
    // else, so the pinned files are not mixed with those of "main".
    bool keep = marker ? platform::unicode::isValidUtf8(*marker) && platform::unicode::trimmed(*marker) == revision
                       : revision == "main";
    if (keep) {
        platform::files::createDirectories(files_, folder);
        removeAbandonedMarkerWrites(files_, folder);
        return;
    }
    // The marker goes in only once the old contents are gone. If the work stops in between, a
    // pinned folder is left without a marker and is emptied again on the next call.
    platform::files::removeAll(files_, folder);
    platform::files::createDirectories(files_, folder);
    if (revision != "main") writeMarker(files_, folder, revision);
}

std::optional<ModelCache::LegacyContents> ModelCache::legacyCacheContents(const fs::path& folder,
                                                                          const std::string& revision) const {
    // Adoption applies only to a pinned revision whose folder exists and has no marker; a marked
    // folder is left to prepareForDownload.
    if (revision == "main" || itemExists(folder / revisionMarker) || !isDirectory(folder)) return std::nullopt;
    fs::path base;
    try {
        // Relative paths are worked out from path text alone, so listing and comparison both start
        // from the same resolved base.
        base = files_.resolve(folder);
    } catch (const platform::PlatformError&) {
        return std::nullopt;
    }
    LegacyContents contents;
    if (base.extension() == ".mlmodelc") contents.bundles.insert("");
    // Depth first in listing order, one listing per open folder instead of recursion. Bundles
    // are taken whole; a folder that cannot be read ends the survey with what it found.
    struct OpenFolder {
        std::vector<fs::path> entries;
        std::size_t next = 0;
    };
    try {
        std::vector<OpenFolder> open{{files_.list(base)}};
        while (!open.empty()) {
            auto& current = open.back();
            if (current.next == current.entries.size()) {
                open.pop_back();
                continue;
            }
            // The position advances before a subfolder is pushed, because the push may reallocate
            // `open` and leave `current` dangling; the next round fetches the top entry afresh.
            const auto entry = current.entries[current.next++];
            auto relative = entry.lexically_relative(base).generic_string();
            if (entry.extension() == ".mlmodelc") {
                contents.bundles.insert(relative);
                continue;
            }
            // Unfinished downloads are not contents to adopt; adoptLegacyCache deletes those
            // beside the files it keeps or removes.
            if (relative.ends_with(".partial") || relative.ends_with(".partial.etag")) continue;
            auto attributes = attributesIfPresent(entry);
            // The entry vanished between the listing and this look.
            if (!attributes) continue;
            // Links and other special items match neither type, so they are not recorded.
            if (attributes->type == platform::files::FileType::regular) contents.files.insert(relative);
            if (attributes->type == platform::files::FileType::directory) open.push_back({files_.list(entry)});
        }
    } catch (const platform::PlatformError&) {
        // What was found so far stands.
    }
    return contents;
}

// Works in two phases: first everything is hashed and classified, then deletion starts. A read
// error while hashing therefore leaves the folder as it was, and the marker, written last, appears
// only after every removal has succeeded. An interrupted run leaves the folder unmarked, so the
// adoption can be repeated.
void ModelCache::adoptLegacyCache(const fs::path& folder, const std::string& revision,
                                  const std::vector<RemoteFile>& files,
                                  const std::optional<std::string>& subPath) const {
    auto contents = legacyCacheContents(folder, revision);
    if (!contents) return;
    const bool folderIsBundle = folder.extension() == ".mlmodelc";
    std::set<std::string> expectedFiles, expectedBundles, badBundles;
    std::set<fs::path> removals;
    std::vector<std::pair<fs::path, std::optional<std::string>>> kept;
    for (const auto& remote : files) {
        auto relative = relativePath(remote.path, subPath);
        auto bundle = bundleOf(relative, folderIsBundle);
        expectedFiles.insert(relative);
        if (bundle) expectedBundles.insert(*bundle);
        auto location = folder / relative;
        if (hasMatchingContent(remote, location)) {
            kept.emplace_back(location, bundle);
        } else if (bundle) {
            // One missing or differing file condemns the whole bundle, so a kept bundle does not
            // mix files of two revisions.
            badBundles.insert(*bundle);
        } else {
            // A listed file that is absent also lands here, so that its partial files are removed
            // below.
            removals.insert(location);
        }
    }
    // Bundles on disk that the listing does not mention go as well.
    for (const auto& bundle : contents->bundles) {
        if (!expectedBundles.contains(bundle)) badBundles.insert(bundle);
    }
    for (const auto& file : contents->files) {
        if (!expectedFiles.contains(file)) removals.insert(folder / file);
    }

    std::vector<fs::path> doomed;
    // The empty key means the folder itself, which is why the folder is created again before the
    // marker is written.
    for (const auto& bundle : badBundles)
        doomed.push_back(bundle.empty() ? folder : folder / bundle);
    doomed.insert(doomed.end(), removals.begin(), removals.end());
    auto siblings = [&](const fs::path& location) {
        doomed.emplace_back(location.string() + ".partial");
        doomed.emplace_back(location.string() + ".partial.etag");
    };
    for (const auto& location : removals)
        siblings(location);
    for (const auto& [location, bundle] : kept) {
        // Files of a condemned bundle are skipped, since removing the bundle takes their partial
        // files along.
        if (!bundle || !badBundles.contains(*bundle)) siblings(location);
    }
    for (const auto& path : doomed)
        platform::files::removeAll(files_, path);
    platform::files::createDirectories(files_, folder);
    writeMarker(files_, folder, revision);
}

bool ModelCache::hasMatchingContent(const RemoteFile& remote, const fs::path& location) const {
    // Without a content id nothing proves what the file holds, so it counts as a mismatch.
    if (!remote.contentID) return false;
    auto attributes = attributesIfPresent(location);
    if (!attributes || attributes->type != platform::files::FileType::regular || !attributes->size) return false;
    // A negative size means the listing gave none, so only the hash decides. Otherwise a differing
    // size settles the matter without reading the file.
    if (remote.size >= 0 && static_cast<std::uint64_t>(remote.size) != *attributes->size) return false;
    try {
        return contentMatches(*remote.contentID, location, *attributes->size);
    } catch (...) {
        // A file that disappears after the size check is a mismatch. Other errors are passed on,
        // so adoptLegacyCache does not delete a file merely because it could not be read.
        if (isMissingFile(std::current_exception())) return false;
        throw;
    }
}

bool ModelCache::isWellFormed(const RemoteFile::ContentID& id) {
    // Two hex digits per byte: 40 for the 20 bytes of SHA-1, 64 for the 32 bytes of SHA-256.
    return isHexDigest(asciiLowercased(id.value()), id.kind() == RemoteFile::ContentID::Kind::gitBlobSHA1 ? 40 : 64);
}

bool ModelCache::contentMatches(const RemoteFile::ContentID& id, const fs::path& location, std::uint64_t size) const {
    if (!isWellFormed(id)) return false;
    auto expected = asciiLowercased(id.value());
    bool sha1 = id.kind() == RemoteFile::ContentID::Kind::gitBlobSHA1;
    platform::crypto::Hasher hasher(sha1 ? platform::crypto::Hasher::Algorithm::sha1
                                         : platform::crypto::Hasher::Algorithm::sha256);
    // Git hashes a blob as "blob ", the size in decimal, a zero byte and then the content, so a
    // 5-byte file is preceded by "blob 5" and the zero byte. The header must be fed before the
    // file; the SHA-256 kind covers the content alone.
    if (sha1) {
        auto header = "blob " + std::to_string(size);
        header.push_back('\0');
        hasher.update(platform::crypto::bytesOf(header));
    }
    return hashFile(location, hasher) == expected;
}

std::string ModelCache::hashFile(const fs::path& location, platform::crypto::Hasher& hasher) const {
    hasher.updateFromFile(files_, location);
    std::vector<std::uint8_t> digest(hasher.digestSize());
    hasher.finalize(digest);
    return platform::crypto::hexString(digest);
}

// Tests presence only, so a bundle folder with missing parts passes here; incompleteFiles looks
// deeper.
std::vector<std::string> ModelCache::missingModels(const fs::path& folder, const std::set<std::string>& models) const {
    std::vector<std::string> missing;
    for (const auto& name : models) {
        if (!itemExists(folder / name)) missing.push_back(name);
    }
    return sorted(std::move(missing));
}

std::vector<std::string> ModelCache::incompleteFiles(const fs::path& folder,
                                                     const std::set<std::string>& requiredFiles) const {
    std::vector<std::string> incomplete;
    for (const auto& name : requiredFiles) {
        auto location = folder / name;
        // Plain files need only exist; the layout and partial-file checks are for bundles.
        if (!name.ends_with(".mlmodelc")) {
            if (!itemExists(location)) incomplete.push_back(name);
            continue;
        }
        try {
            validateCompiledModelLayout(location, name);
        } catch (const std::exception&) {
            incomplete.push_back(name);
            // Skips the partial-file check, which could otherwise list the same name twice.
            continue;
        }
        try {
            if (holdsPartialFile(location)) incomplete.push_back(name);
        } catch (const platform::PlatformError&) {
            // What cannot be listed is judged by the layout check alone.
        }
    }
    return sorted(std::move(incomplete));
}

void ModelCache::verifyModelsPresent(const fs::path& folder, const std::set<std::string>& models) const {
    auto missing = missingModels(folder, models);
    // The names are sorted, so the same gaps lead to the same name in the error.
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void ModelCache::validateCompiledModelLayout(const fs::path& location, const std::string& name) const {
    using platform::CocoaErrorCode::fileNoSuchFile;
    using platform::CocoaErrorCode::fileReadCorruptFile;
    // This look does not follow links but the folder test below does, so a dangling link is
    // reported as corrupt, not as missing.
    auto attributes = attributesIfPresent(location);
    if (!attributes)
        throw platform::PlatformError::cocoa(fileNoSuchFile, "Model file not found: " + name, location.string());
    if (!isDirectory(location)) {
        throw platform::PlatformError::cocoa(fileReadCorruptFile, "Model path is not a directory: " + name,
                                             location.string());
    }
    if (!itemExists(location / "coremldata.bin")) {
        cacheLogger().error("Missing coremldata.bin in " + name);
        throw platform::PlatformError::cocoa(fileReadCorruptFile, "Missing coremldata.bin in model: " + name,
                                             (location / "coremldata.bin").string());
    }
}

// Walks down from the root directory one component at a time. Both paths are made absolute and
// normalised first, so ".." parts cannot mislead the comparison with the models root.
void ModelCache::createDirectoryRobustly(const fs::path& target, const fs::path& modelsRoot) const {
    if (isDirectory(target)) return;
    const auto root = fs::absolute(modelsRoot).lexically_normal();
    fs::path current = "/";
    for (const auto& component : fs::absolute(target).lexically_normal().relative_path()) {
        current /= component;
        auto attributes = attributesIfPresent(current);
        if (!attributes) {
            // Nothing exists at this level, so nothing further down can be in the way and the rest
            // is created in one call.
            platform::files::createDirectories(files_, target);
            return;
        }
        if (isDirectory(current)) continue;
        // Only a blocker strictly inside the models root may go; above it is the user's.
        auto inside = current.lexically_relative(root);
        // With root "/m", "/m/a" gives "a" and may be replaced, "/m" itself gives "." and "/x"
        // gives "../x", which are both refused.
        if (inside.empty() || inside.begin()->string() == ".." || inside == ".") {
            throw platform::PlatformError::posix(ENOTDIR, current.string());
        }
        cacheLogger().warning("Removing file blocking directory creation: " + current.string());
        platform::files::removeAll(files_, current);
        files_.createDirectory(current, 0755);
    }
}

bool ModelCache::purgeCorruptedCache(const fs::path& folder) const {
    if (!itemExists(folder)) return true;
    // Moving the folder aside first takes everything off its path at once, even when some
    // file inside could not be deleted afterwards.
    auto doomed = fs::path(folder.string() + ".purged-" + platform::Uuid::random().string());
    try {
        files_.rename(folder, doomed);
    } catch (const platform::PlatformError&) {
        // The folder could not be moved, so it is deleted where it stands.
        doomed = folder;
    }
    int error = 0;
    try {
        platform::files::removeAll(files_, doomed);
    } catch (const platform::PlatformError& failure) {
        error = failure.code();
    }
    if (error == 0) {
        cacheLogger().info("Successfully deleted corrupted cache at " + folder.string());
        return true;
    }
    cacheLogger().warning("Failed to delete cache: " +
                          platform::PlatformError::posix(error, doomed.string()).localizedDescription());
    cacheLogger().info("Will attempt to overwrite during re-download");
    // Once the folder was moved aside its path is free, so this gives true even though remains are
    // left under the other name. After a failed move it gives false while the folder is still
    // there.
    return !itemExists(folder);
}

std::vector<std::string> ModelCache::undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& folder,
                                                     const std::optional<std::string>& subPath) const {
    std::vector<std::string> undersized;
    for (const auto& file : remote) {
        // No local file can be smaller than zero bytes, and a negative size means none was listed.
        if (file.size <= 0) continue;
        auto relative = relativePath(file.path, subPath);
        // Stays 0 for a file that is missing, unreadable or not a regular file, so a listed size
        // of 1024 is reported as "(0/1024 bytes)". Files larger than listed are not reported.
        std::uint64_t local = 0;
        try {
            if (auto attributes = attributesIfPresent(folder / relative); attributes && attributes->size) {
                local = *attributes->size;
            }
        } catch (const std::exception&) {
            local = 0;
        }
        if (local < static_cast<std::uint64_t>(file.size)) {
            undersized.push_back(relative + " (" + std::to_string(local) + "/" + std::to_string(file.size) + " bytes)");
        }
    }
    return sorted(std::move(undersized));
}

bool ModelCache::isMissingFile(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        // Rethrowing is the way to learn the type behind an exception_ptr; the handlers below sort
        // it out and let nothing escape.
        std::rethrow_exception(error);
    } catch (const platform::PlatformError& e) {
        // The cause may sit deeper, such as a POSIX ENOENT wrapped in a file-domain error, so the
        // whole chain is searched.
        for (const platform::PlatformError* current = &e; current; current = current->underlying().get()) {
            if (current->is(platform::ErrorDomain::posix, ENOENT) ||
                current->is(platform::ErrorDomain::cocoa, platform::CocoaErrorCode::fileNoSuchFile) ||
                current->is(platform::ErrorDomain::cocoa, platform::CocoaErrorCode::fileReadNoSuchFile)) {
                return true;
            }
        }
        return false;
    } catch (const fs::filesystem_error& e) {
        return e.code().value() == ENOENT;
    } catch (...) {
        return false;
    }
}

// Only absence gives an empty result; other failures are thrown, so callers can tell "not there"
// from "could not look".
std::optional<ModelCache::Attributes> ModelCache::attributesIfPresent(const fs::path& location) const {
    auto status = files_.status(location, platform::files::FollowLinks::no);
    if (!status) return std::nullopt;
    Attributes attributes{status->type, std::nullopt};
    if (status->type == platform::files::FileType::regular) attributes.size = status->size;
    return attributes;
}

} // namespace norvox
