/*
 * Runs a caller's load function against a cached model folder and repairs that cache at most once.
 * loadWithRecoveryErased first fills in whatever the folder lacks, then loads; if the load throws
 * and mayRepair agrees, it purges the folder, downloads again and loads a second time. The
 * repository lock is taken before the first cache check and spans both attempts. When the second
 * load fails too, the local file sizes are compared with the hub's listing, purely for the log,
 * and the caller gets the second error.
 */
#include "Norvox/Hub/ModelHub.hpp"

#include "Norvox/Foundation/SystemInfo.hpp"
#include "Norvox/Hub/CommaJoined.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelCache.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Hub/RepositoryLock.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox {
namespace fs = std::filesystem;
namespace {

// A std::set iterates in order, so the names come out sorted and logs and errors list them the
// same way on each run.
std::vector<std::string> sortedNames(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

} // namespace

// An empty list gives "[]"; the separator is written before every name but the first.
std::string ModelHub::listLiteral(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

// A match needs the whole marker text, apart from surrounding white space such as a final newline.
// When this gives false, ensureCache counts every required file as missing, even those on disk.
bool ModelHub::markerAccepts(platform::files::FileSystem& files, const fs::path& folder, const std::string& revision) {
    std::string marker;
    try {
        marker = platform::files::readText(files, folder / ModelCache::revisionMarker);
    } catch (const std::exception&) {
        // A marker that is absent or can't be read stands for "main", so such a folder still
        // serves the default revision but is turned down for a pinned one.
        return revision == "main";
    }
    return platform::unicode::isValidUtf8(marker) && platform::unicode::trimmed(marker) == revision;
}

// The order matters: the offline test comes first because a purge that can't be followed by a
// download would leave nothing to load. Cancellations and transient faults say nothing about the
// files on disk, so the cache stays.
bool ModelHub::mayRepair(const ModelHub& hub, const std::exception_ptr& error) {
    const auto description = platform::describe(error);
    if (hub.isOffline()) {
        logger().warning("Offline mode: load failed and re-download blocked. " + description);
        return false;
    }
    if (RetryPolicy::isCancellation(error)) {
        logger().info("Load cancelled; preserving model cache. " + description);
        return false;
    }
    if (RetryPolicy::isRetryable(error)) {
        logger().warning("Load failed with transient network error; preserving model cache for resume. " + description);
        return false;
    }
    // Whatever is left, including errors of unknown type, is taken as a possible sign of damaged
    // files.
    return true;
}

// The template loadWithRecovery wraps the caller's function so that its result is kept in the
// wrapper; this body therefore needs only a void function and serves every result type.
void ModelHub::loadWithRecoveryErased(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                                      const ModelLoadOptions& options, const std::function<void()>& load) {
    SystemInfo::logOnce(logger());
    // The names are joined to folder paths further down, so they are checked before any path is
    // used.
    requireSafeNames(requiredFiles);
    const auto folder = directory / folderName(repo);
    const auto& hub = orStandard(options.hub);
    const auto revision = hub.revisionOf(repo);
    const auto standard = ModelNames::getRequiredModelNames(repo, options.variant);
    std::set<std::string> additional;
    // Only names outside the standard table need to be passed on, since the download gets the
    // variant for the rest. With required {A, X} and standard {A, B}, additional becomes {X}.
    for (const auto& name : requiredFiles) {
        if (!standard.contains(name)) additional.insert(name);
    }
    auto& files = hub.fileSystem();
    const ModelCache cache(files);
    // Being a local, the lock lasts until the function returns, so no other holder can purge or
    // rewrite the folder while load reads it.
    RepositoryLock lock(folder, options.cancellation, files);

    // With `replaceExistingFiles` (a purge left something behind) nothing present is trusted.
    auto ensureCache = [&](bool replaceExistingFiles) {
        auto missing = markerAccepts(files, folder, revision) && !replaceExistingFiles
                           ? cache.incompleteFiles(folder, requiredFiles)
                           : sortedNames(requiredFiles);
        if (missing.empty()) {
            logger().info("Found " + folderName(repo) + " locally, no download needed");
            return;
        }
        // Tested only after the cache check, so an offline hub still loads a complete cache and
        // fails only when something is missing.
        if (hub.isOffline()) {
            logger().error("Offline mode: required models missing or incomplete at " + folder.string() + ": " +
                           listLiteral(missing));
            throw DownloadError::modelMissing(folderName(repo), missing);
        }
        logger().info("Models missing or incomplete in cache at " + folder.string() + ": " + listLiteral(missing));
        ModelDownloadOptions download;
        download.variant = options.variant;
        download.additionalModelNames = additional;
        download.config = options.config;
        download.progressHandler = options.progressHandler;
        download.cancellation = options.cancellation;
        download.replaceExistingFiles = replaceExistingFiles;
        // The resolved hub, not options.hub, which may be null: download and cache check then work
        // on the same file system.
        download.hub = &hub;
        ModelHub::download(repo, directory, download);
    };

    // Stands outside the try block: a failed download goes straight to the caller and never causes
    // a purge.
    ensureCache(false);
    try {
        load();
        return;
    } catch (...) {
        auto error = std::current_exception();
        if (!mayRepair(hub, error)) throw;
        logger().warning("First load failed: " + platform::describe(error));
        if (requiredFiles.empty()) {
            // With nothing to download again, a purge would only lose the cache.
            logger().warning("Nothing of " + folderName(repo) + " can be downloaded again; keeping the cache");
            throw;
        }
        logger().info("Deleting cache and re-downloading\u2026");
    }
    // The first error has been handled by now and lives on only in the log; what is thrown from
    // here on is what the caller sees. If the purge reports false, the negation makes ensureCache
    // fetch every required file again.
    bool purged = cache.purgeCorruptedCache(folder);
    ensureCache(!purged);
    try {
        load();
    } catch (...) {
        auto error = std::current_exception();
        // The diagnosis sends a network request, which a cancelled caller no longer wants.
        if (!RetryPolicy::isCancellation(error)) {
            logLoadFailureSizeDiagnosis(repo, directory, requiredFiles, options.cancellation, hub);
        }
        throw;
    }
}

void ModelHub::logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory,
                                           const std::set<std::string>& requiredFiles,
                                           const platform::CancellationToken& token, const ModelHub& hub) {
    if (hub.isOffline()) return;
    const auto folder = directory / folderName(repo);
    const auto revision = hub.revisionOf(repo);
    const auto sub = subPath(repo);
    std::set<std::string> targets;
    // Listing entries are matched by repository path, so a repository with a sub path gets it as
    // prefix: sub "s" and name "a" give "s/a".
    for (const auto& name : requiredFiles)
        targets.insert(sub ? *sub + "/" + name : name);
    std::vector<RemoteFile> listing;
    try {
        listing = HFTreeLister::listTree(
            hub.registry(), remotePath(repo), revision, sub.value_or(""), requiredFilesRule(targets),
            HFTreeLister::fetch(hub, hub.httpSession(), token, DownloadConfig::defaultValue()));
    } catch (...) {
        // The caller is about to rethrow its load error, so a failed listing is logged here and
        // must not take that error's place.
        logger().warning("Load-failure size diagnosis unavailable: " + platform::describe(std::current_exception()));
        return;
    }
    auto undersized = ModelCache(hub.fileSystem()).undersizedFiles(listing, folder, sub);
    if (!undersized.empty()) {
        logger().error("Load still failing and " + std::to_string(undersized.size()) + " " + folderName(repo) +
                       " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; "
                       "clear it (ModelHub.clearCache) and re-download: " +
                       commaJoined(undersized));
        return;
    }
    logger().error("Load still failing but all " + std::to_string(listing.size()) + " required " + folderName(repo) +
                   " files match their published HuggingFace sizes \u2014 the download is intact and re-downloading "
                   "cannot fix this. The model likely cannot run on this hardware/OS (see issue #828); try a "
                   "different precision or variant.");
}

} // namespace norvox
