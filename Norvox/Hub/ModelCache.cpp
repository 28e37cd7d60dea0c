#include "Norvox/Hub/ModelCache.hpp"

#include "Norvox/Foundation/AppLogger.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/crypto/Bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace norvox {
namespace fs = std::filesystem;
namespace {

const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

[[noreturn]] void fail(const std::error_code& error, const fs::path& path) {
    throw platform::PlatformError::posix(error.value(), path.string());
}

void removeAll(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) fail(error, path);
}

// Removes one item; a missing one is fine.
void removeIfPresent(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error && error.value() != ENOENT) fail(error, path);
}

bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

bool isHexDigest(const std::string& id, std::size_t length) {
    return id.size() == length &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string lowercased(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The bundle a relative path belongs to: the path up to its first ".mlmodelc" component.
std::optional<std::string> bundleOf(const std::string& relative, bool folderIsBundle) {
    if (folderIsBundle) return std::string();
    std::string prefix;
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
    return std::nullopt;
}

std::optional<std::string> readMarker(const fs::path& folder) {
    try {
        auto bytes = platform::files::readAll(folder / ModelCache::revisionMarker);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void writeMarker(const fs::path& folder, const std::string& revision) {
    platform::files::writeAtomically(folder / ModelCache::revisionMarker, revision + "\n");
}

} // namespace

std::string ModelCache::relativePath(const std::string& path, const std::optional<std::string>& subPath) {
    if (subPath && path.starts_with(*subPath + "/")) return path.substr(subPath->size() + 1);
    return path;
}

void ModelCache::prepareForDownload(const fs::path& folder, const std::string& revision) {
    auto marker = readMarker(folder);
    bool keep = marker ? platform::unicode::isValidUtf8(*marker) && platform::unicode::trimmed(*marker) == revision
                       : revision == "main";
    if (keep) {
        platform::files::createDirectories(folder);
        return;
    }
    if (itemExists(folder)) removeAll(folder);
    platform::files::createDirectories(folder);
    if (revision != "main") writeMarker(folder, revision);
}

std::optional<ModelCache::LegacyContents> ModelCache::legacyCacheContents(const fs::path& folder,
                                                                          const std::string& revision) {
    std::error_code error;
    if (revision == "main" || itemExists(folder / revisionMarker) || !fs::is_directory(folder, error))
        return std::nullopt;
    auto base = fs::canonical(folder, error);
    if (error) return std::nullopt;
    LegacyContents contents;
    if (base.extension() == ".mlmodelc") contents.bundles.insert("");
    fs::recursive_directory_iterator items(base, error);
    if (error) return contents;
    for (auto it = items; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        auto relative = it->path().lexically_relative(base).generic_string();
        if (it->path().extension() == ".mlmodelc") {
            contents.bundles.insert(relative);
            it.disable_recursion_pending();
            continue;
        }
        if (relative.ends_with(".partial") || relative.ends_with(".partial.etag")) continue;
        auto attributes = attributesIfPresent(it->path());
        if (attributes && attributes->type == fs::file_type::regular) contents.files.insert(relative);
    }
    return contents;
}

void ModelCache::adoptLegacyCache(const fs::path& folder, const std::string& revision,
                                  const std::vector<RemoteFile>& files, const std::optional<std::string>& subPath) {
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
            badBundles.insert(*bundle);
        } else {
            removals.insert(location);
        }
    }
    for (const auto& bundle : contents->bundles) {
        if (!expectedBundles.contains(bundle)) badBundles.insert(bundle);
    }
    for (const auto& file : contents->files) {
        if (!expectedFiles.contains(file)) removals.insert(folder / file);
    }

    std::vector<fs::path> doomed;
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
        if (!bundle || !badBundles.contains(*bundle)) siblings(location);
    }
    for (const auto& path : doomed)
        removeIfPresent(path);
    platform::files::createDirectories(folder);
    writeMarker(folder, revision);
}

bool ModelCache::hasMatchingContent(const RemoteFile& remote, const fs::path& location) {
    if (!remote.contentID) return false;
    auto attributes = attributesIfPresent(location);
    if (!attributes || attributes->type != fs::file_type::regular || !attributes->size) return false;
    if (remote.size >= 0 && static_cast<std::uint64_t>(remote.size) != *attributes->size) return false;
    try {
        return contentMatches(*remote.contentID, location, *attributes->size);
    } catch (...) {
        if (isMissingFile(std::current_exception())) return false;
        throw;
    }
}

bool ModelCache::isWellFormed(const RemoteFile::ContentID& id) {
    return isHexDigest(lowercased(id.value()), id.kind() == RemoteFile::ContentID::Kind::gitBlobSHA1 ? 40 : 64);
}

bool ModelCache::contentMatches(const RemoteFile::ContentID& id, const fs::path& location, std::uint64_t size) {
    if (!isWellFormed(id)) return false;
    auto expected = lowercased(id.value());
    bool sha1 = id.kind() == RemoteFile::ContentID::Kind::gitBlobSHA1;
    platform::crypto::Hasher hasher(sha1 ? platform::crypto::Hasher::Algorithm::sha1
                                         : platform::crypto::Hasher::Algorithm::sha256);
    if (sha1) {
        auto header = "blob " + std::to_string(size);
        header.push_back('\0');
        hasher.update(platform::crypto::bytesOf(header));
    }
    return hashFile(location, hasher) == expected;
}

std::string ModelCache::hashFile(const fs::path& location, platform::crypto::Hasher& hasher) {
    hasher.updateFromFile(location);
    std::vector<std::uint8_t> digest(hasher.digestSize());
    hasher.finalize(digest);
    return platform::crypto::hexString(digest);
}

std::vector<std::string> ModelCache::missingModels(const fs::path& folder, const std::set<std::string>& models) {
    std::vector<std::string> missing;
    for (const auto& name : models) {
        if (!itemExists(folder / name)) missing.push_back(name);
    }
    return sorted(std::move(missing));
}

std::vector<std::string> ModelCache::incompleteFiles(const fs::path& folder,
                                                     const std::set<std::string>& requiredFiles) {
    std::vector<std::string> incomplete;
    for (const auto& name : requiredFiles) {
        auto location = folder / name;
        if (!name.ends_with(".mlmodelc")) {
            if (!itemExists(location)) incomplete.push_back(name);
            continue;
        }
        try {
            validateCompiledModelLayout(location, name);
        } catch (const std::exception&) {
            incomplete.push_back(name);
            continue;
        }
        std::error_code error;
        for (fs::recursive_directory_iterator it(location, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".partial") {
                incomplete.push_back(name);
                break;
            }
        }
    }
    return sorted(std::move(incomplete));
}

void ModelCache::verifyModelsPresent(const fs::path& folder, const std::set<std::string>& models) {
    auto missing = missingModels(folder, models);
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void ModelCache::validateCompiledModelLayout(const fs::path& location, const std::string& name) {
    using platform::CocoaErrorCode::fileNoSuchFile;
    using platform::CocoaErrorCode::fileReadCorruptFile;
    auto attributes = attributesIfPresent(location);
    std::error_code error;
    if (!attributes)
        throw platform::PlatformError::cocoa(fileNoSuchFile, "Model file not found: " + name, location.string());
    if (!fs::is_directory(location, error)) {
        throw platform::PlatformError::cocoa(fileReadCorruptFile, "Model path is not a directory: " + name,
                                             location.string());
    }
    if (!itemExists(location / "coremldata.bin")) {
        logger().error("Missing coremldata.bin in " + name);
        throw platform::PlatformError::cocoa(fileReadCorruptFile, "Missing coremldata.bin in model: " + name,
                                             (location / "coremldata.bin").string());
    }
}

void ModelCache::createDirectoryRobustly(const fs::path& target, const fs::path& modelsRoot) {
    std::error_code error;
    if (fs::is_directory(target, error)) return;
    const auto root = fs::absolute(modelsRoot).lexically_normal();
    fs::path current = "/";
    for (const auto& component : fs::absolute(target).lexically_normal().relative_path()) {
        current /= component;
        auto attributes = attributesIfPresent(current);
        if (!attributes) {
            platform::files::createDirectories(target);
            return;
        }
        if (fs::is_directory(current, error)) continue;
        // Only a blocker strictly inside the models root may go; above it is the user's.
        auto inside = current.lexically_relative(root);
        if (inside.empty() || inside.begin()->string() == ".." || inside == ".") {
            throw platform::PlatformError::posix(ENOTDIR, current.string());
        }
        logger().warning("Removing file blocking directory creation: " + current.string());
        removeAll(current);
        if (::mkdir(current.c_str(), 0755) != 0) throw platform::PlatformError::posix(errno, current.string());
    }
}

bool ModelCache::purgeCorruptedCache(const fs::path& folder) {
    if (!itemExists(folder)) return true;
    // Moving the folder aside first takes everything off its path at once, even when some
    // file inside could not be deleted afterwards.
    auto aside = fs::path(folder.string() + ".purged-" + platform::Uuid::random().string());
    std::error_code error;
    fs::rename(folder, aside, error);
    const auto& doomed = error ? folder : aside;
    fs::remove_all(doomed, error);
    if (!error) {
        logger().info("Successfully deleted corrupted cache at " + folder.string());
        return true;
    }
    logger().warning("Failed to delete cache: " +
                     platform::PlatformError::posix(error.value(), doomed.string()).localizedDescription());
    logger().info("Will attempt to overwrite during re-download");
    return !itemExists(folder);
}

std::vector<std::string> ModelCache::undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& folder,
                                                     const std::optional<std::string>& subPath) {
    std::vector<std::string> undersized;
    for (const auto& file : remote) {
        if (file.size <= 0) continue;
        auto relative = relativePath(file.path, subPath);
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
        std::rethrow_exception(error);
    } catch (const platform::PlatformError& e) {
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

std::optional<ModelCache::Attributes> ModelCache::attributesIfPresent(const fs::path& location) {
    struct stat info {};
    if (::lstat(location.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw platform::PlatformError::posix(errno, location.string());
    }
    Attributes attributes{fs::symlink_status(location).type(), std::nullopt};
    if (S_ISREG(info.st_mode)) attributes.size = static_cast<std::uint64_t>(info.st_size);
    return attributes;
}

} // namespace norvox
