/*
 * Brings a repository's model files into a local folder and deletes such folders again. Both
 * download calls refuse to run offline, hold a lock on the target folder while they change it,
 * take over what an older cache left there, and then fetch the listed files not yet present. The
 * whole-repository call works file by file and finally checks that the required models are there;
 * the subdirectory call spreads its files over several threads. A file with content is written
 * under a ".partial" name and renamed when complete, so a file at its final path counts as done
 * and is skipped by later calls.
 */
#include "Norvox/Hub/ModelHub.hpp"

#include "Norvox/Hub/ConcurrentProgress.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/FileDownloader.hpp"
#include "Norvox/Hub/ModelCache.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Hub/ProgressReporter.hpp"
#include "Norvox/Hub/RepositoryLock.hpp"
#include "Norvox/Hub/SafePath.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Paths.hpp"
#include "platform/core/PlatformError.hpp"

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace norvox {
namespace fs = std::filesystem;
namespace {

// Invalidates a session made for one download call when the call ends.
class OwnedSession {
public:
    // With a configuration this builds a session of its own; without one it uses the hub's
    // session, which other calls share.
    OwnedSession(const ModelHub& hub, const std::optional<platform::net::SessionConfiguration>& configuration)
        : owned_(configuration.has_value()),
          session_(configuration ? platform::net::Session(*configuration) : hub.httpSession()) {}
    // Only a session built here is ended, because invalidating the hub's would break later
    // requests made through it.
    ~OwnedSession() {
        if (owned_) session_.finishTasksAndInvalidate();
    }
    OwnedSession(const OwnedSession&) = delete;
    OwnedSession& operator=(const OwnedSession&) = delete;
    const platform::net::Session& get() const { return session_; }

private:
    bool owned_;
    platform::net::Session session_;
};

// A negative size counts as zero, so sizes 100, -1 and 50 give 150 and the total never shrinks.
std::int64_t totalBytesOf(const std::vector<RemoteFile>& files) {
    std::int64_t total = 0;
    for (const auto& file : files)
        total += std::max<std::int64_t>(file.size, 0);
    return total;
}

// Whether anything is at `path`; a path that cannot be examined counts as empty.
bool existsAt(platform::files::FileSystem& files, const fs::path& path) {
    try {
        return platform::files::exists(files, path);
    } catch (const platform::PlatformError&) {
        return false;
    }
}

void createEmptyFile(platform::files::FileSystem& files, const fs::path& path) {
    files.open(path, {.access = platform::files::Access::write, .create = true, .truncate = true})->close();
}

// Puts the complete file at its final path with one rename, so a failure leaves either the old
// file or the new one there, never neither.
void moveIntoPlace(platform::files::FileSystem& files, const fs::path& complete, const fs::path& destination) {
    // A file cannot be renamed over a directory, so a directory at the destination has to go
    // first. Links are not followed, so a link that points to a directory does not cause that
    // directory to be emptied.
    if (auto status = files.status(destination, platform::files::FollowLinks::no);
        status && status->type == platform::files::FileType::directory) {
        platform::files::removeAll(files, destination);
    }
    platform::files::renameOver(files, complete, destination);
}

// Fails a downloaded file whose bytes are not the ones the listing names.
std::function<void(const fs::path&)> contentCheck(platform::files::FileSystem& files, const RemoteFile& file) {
    // An empty function means no content check: without a well-formed id there is nothing to
    // compare with.
    if (!file.contentID || !ModelCache::isWellFormed(*file.contentID)) return {};
    // The listing entry is captured by value, so the check does not depend on the caller's list.
    // The file system is captured by reference and must outlive the check.
    return [&files, file](const fs::path& partial) {
        // The size handed on is that of the file on disk, not the one the listing gives.
        auto status = files.status(partial, platform::files::FollowLinks::yes);
        if (!status) throw platform::PlatformError::posix(ENOENT, partial.string());
        if (!ModelCache(files).contentMatches(*file.contentID, partial, status->size)) {
            bool lfs = file.contentID->kind() == RemoteFile::ContentID::Kind::lfsSHA256;
            throw DownloadError::invalidArtifact(file.path, std::string("content does not match the listed ") +
                                                                (lfs ? "SHA-256" : "git blob id"));
        }
    };
}

// Downloads one listed file to `destination` (resumable, retried, content-checked).
void fetchListedFile(const ModelHub& hub, Repo repo, const std::string& revision, const RemoteFile& file,
                     const fs::path& destination, const DownloadConfig& config,
                     ProgressReporter::BytesCallback onProgress,
                     const std::optional<platform::net::SessionConfiguration>& configuration,
                     const platform::CancellationToken& token) {
    auto& files = hub.fileSystem();
    const auto url =
        hub.registry().resolveModel(remotePath(repo), platform::net::percentEncodePath(file.path), revision);
    FileDownloader::Options options{platform::net::Request(url), files};
    options.request.timeoutInterval = config.timeout;
    hub.authorize(options.request);
    options.path = file.path;
    options.expectedSize = file.size;
    // The partial file sits beside its destination, so "a/b.bin" is built up in "a/b.bin.partial".
    // The name is the same on each call, which lets a later call pick up what an interrupted one
    // left, and the final rename stays within one folder.
    options.partialFile = fs::path(destination.string() + ".partial");
    options.onProgress = std::move(onProgress);
    options.maxAttempts = 4;
    options.minBackoff = 1.0;
    options.config = config;
    options.configuration = configuration;
    options.verifyContent = contentCheck(files, file);
    options.hub = &hub;
    // The destination is touched only after the download has returned; if it throws, whatever was
    // there stays as it was.
    moveIntoPlace(files, FileDownloader::download(options, token), destination);
}

// Refuses a listing with a file of no size before anything is written: nothing would bound its body.
void requireSizes(const std::vector<RemoteFile>& listing) {
    for (const auto& file : listing)
        HFTreeLister::requireSize(file);
}

// Removes the validators' temporary files that killed downloads left beside the files to fetch.
void removeAbandonedValidators(platform::files::FileSystem& files, const std::vector<RemoteFile>& wanted,
                               const std::function<fs::path(const RemoteFile&)>& localPath) {
    // The set makes each folder be swept once, however many of the wanted files share it.
    std::set<fs::path> folders;
    for (const auto& file : wanted)
        folders.insert(localPath(file).parent_path());
    for (const auto& folder : folders)
        FileDownloader::removeAbandonedValidators(files, folder);
}

// Keeps the entries of the first list whose path is also in the second, in the first list's order.
// Both downloads use it to drop entries that were added only for taking over an old cache.
std::vector<RemoteFile> keepWanted(const std::vector<RemoteFile>& files, const std::vector<RemoteFile>& listing) {
    std::set<std::string> wanted;
    for (const auto& file : listing)
        wanted.insert(file.path);
    std::vector<RemoteFile> kept;
    for (const auto& file : files) {
        if (wanted.contains(file.path)) kept.push_back(file);
    }
    return kept;
}

// Runs child(i) for i in [0, count) on at most `workers` threads; the first failure cancels the
// children still running (through the token they get) and is rethrown once all have ended.
void runBounded(std::size_t count, std::size_t workers, const platform::CancellationToken& parent,
                const std::function<void(std::size_t, const platform::CancellationToken&)>& child) {
    // The children get this token instead of the caller's, so one failure can stop the siblings.
    auto group = parent.child();
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::exception_ptr firstError;
    auto work = [&] {
        // fetch_add gives each index to exactly one thread. With a count of 5 and two workers,
        // indices 0 to 4 are each handed out once, and the values 5 and 6 end the two loops.
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            {
                // Looking for an error before each child keeps this thread from starting new work
                // once another has failed.
                std::lock_guard lock(mutex);
                if (firstError) return;
            }
            try {
                child(i, group);
            } catch (...) {
                std::lock_guard lock(mutex);
                // Only the first error is kept. The cancelled siblings are likely to fail too, and
                // their errors would hide the cause.
                if (!firstError) firstError = std::current_exception();
                group.cancel();
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workers; ++i)
        threads.emplace_back(work);
    // The threads use this function's locals by reference, so all must be joined before it returns
    // or rethrows. After that the error can be read without the mutex.
    for (auto& thread : threads)
        thread.join();
    if (firstError) std::rethrow_exception(firstError);
}

} // namespace

// The names are joined to the cache folder's path as they stand, so one like "../x" would point
// outside it. Callers run this before they take the lock or touch the folder; the first refused
// name ends the call.
void ModelHub::requireSafeNames(const std::set<std::string>& names) {
    for (const auto& name : names) {
        if (!isSafeRelativePath(name)) {
            logger().error("Refusing model file name that leaves the cache folder: \"" + name + "\"");
            throw std::invalid_argument("unsafe model file name: " + name);
        }
    }
}

// Progress runs only from 0 to 0.5 here, because loadModelsAttempt reports the second half while
// it loads the models. Files finished before a failure stay in place.
void ModelHub::download(Repo repo, const fs::path& to, const ModelDownloadOptions& options) {
    const auto folder = folderName(repo);
    const auto& hub = orStandard(options.hub);
    if (hub.isOffline()) throw DownloadError::networkDisabled("download(" + folder + ")");
    logger().info("Downloading " + folder + " from HuggingFace...");
    // This session serves the listing requests only; each file download is given the configuration
    // itself.
    OwnedSession session(hub, options.configuration);
    const auto target = to / folder;
    const auto revision = hub.revisionOf(repo);
    const auto sub = subPath(repo);
    const auto& token = options.cancellation;
    auto& files = hub.fileSystem();
    const ModelCache cache(files);

    auto names = ModelNames::getRequiredModelNames(repo, options.variant);
    names.insert(options.additionalModelNames.begin(), options.additionalModelNames.end());
    requireSafeNames(names);
    // A load already holds the lock on this same folder when it calls download, so the lock must
    // allow nesting. It is released when the function ends, also by an exception.
    RepositoryLock lock(target, token, files);
    std::vector<std::string> patterns;
    // The closing slash makes a prefix match stop at a whole path component, so "Enc/" does not
    // match "Encoder/x". With the subfolder "v2", the name "A.mlmodelc" becomes "v2/A.mlmodelc/".
    for (const auto& name : names)
        patterns.push_back(sub ? *sub + "/" + name + "/" : name + "/");
    if (options.progressHandler) options.progressHandler(DownloadProgress(0.0, DownloadPhase::listing()));

    auto fetch = HFTreeLister::fetch(hub, session.get(), token, options.config);
    auto listing = HFTreeLister::listTree(hub.registry(), remotePath(repo), revision, sub.value_or(""),
                                          repoIncludeRule(sub, patterns), fetch);
    if (sub) {
        // Plain files a subfolder lacks may lie at the repository root.
        std::set<std::string> found, missing;
        for (const auto& file : listing)
            found.insert(fs::path(file.path).filename().string());
        // Names are compared by last component, and bundles are left out because they are folders,
        // seen only through the files inside them. If the listing holds just
        // "v2/A.mlmodelc/model.mil", the names "A.mlmodelc" and "vocab.json" leave only
        // "vocab.json" to look for at the root.
        for (const auto& name : names) {
            if (!name.ends_with(".mlmodelc") && !name.ends_with(".mlpackage") &&
                !found.contains(fs::path(name).filename().string())) {
                missing.insert(fs::path(name).filename().string());
            }
        }
        if (!missing.empty()) {
            auto root =
                HFTreeLister::listTree(hub.registry(), remotePath(repo), revision, "", rootNameRule(missing), fetch);
            listing.insert(listing.end(), root.begin(), root.end());
        }
    }
    // This comes after the root files are added, so their sizes are checked as well.
    requireSizes(listing);

    // The result is the listing plus entries that only the old cache's contents call for. Those
    // extras serve adoptLegacyCache and are dropped again by keepWanted, so they are not
    // downloaded.
    auto adoption = filesForLegacyAdoption(hub, listing, target, repo, revision, sub, true, fetch);
    cache.adoptLegacyCache(target, revision, adoption, sub);
    cache.prepareForDownload(target, revision);
    const auto wanted = keepWanted(adoption, listing);
    // The subfolder is left out of the local path here, whereas downloadSubdirectory keeps the
    // full repository path.
    const auto localPath = [&](const RemoteFile& file) { return target / ModelCache::relativePath(file.path, sub); };
    removeAbandonedValidators(files, wanted, localPath);
    const auto n = static_cast<int>(wanted.size());
    logger().info("Found " + std::to_string(n) + " files to download");

    const auto totalBytes = totalBytesOf(wanted);
    const ProgressReporter reporter{options.progressHandler, 0.5};
    std::int64_t base = 0;
    for (int i = 0; i < n; ++i) {
        const auto& file = wanted[static_cast<std::size_t>(i)];
        const auto local = localPath(file);
        const auto size = std::max<std::int64_t>(file.size, 0);
        // A file already in place is not fetched or checked again, but its bytes count as done. No
        // progress is sent for it; the next report includes it.
        if (existsAt(files, local) && !options.replaceExistingFiles) {
            base += size;
            continue;
        }
        cache.createDirectoryRobustly(local.parent_path(), to);
        // An empty file needs no request and adds no bytes, so it is made directly at its final
        // path.
        if (file.size == 0) {
            createEmptyFile(files, local);
            continue;
        }
        auto live = options.progressHandler ? reporter.liveBytesCallback(base, totalBytes, i, n)
                                            : ProgressReporter::BytesCallback{};
        fetchListedFile(hub, repo, revision, file, local, options.config, std::move(live), options.configuration,
                        token);
        base += size;
        int completed = i + 1;
        if (completed % 10 == 0 || completed == n) {
            logger().info("Downloaded " + std::to_string(completed) + "/" + std::to_string(n) + " files");
        }
        if (options.progressHandler) {
            // With 400 bytes in total, 100 skipped and 100 just fetched, base is 200, the ratio
            // 0.5 and the reported progress 0.25. A total below 1 falls back to counting files,
            // which avoids dividing by zero.
            double ratio = totalBytes < 1 ? std::min(1.0, static_cast<double>(completed) / n)
                                          : std::min(1.0, static_cast<double>(base) / static_cast<double>(totalBytes));
            options.progressHandler(DownloadProgress(0.5 * ratio, DownloadPhase::downloading(completed, n)));
        }
    }
    // The listing may have had no entry for a required name, and the loop would still have ended
    // normally, so the folder itself is checked.
    cache.verifyModelsPresent(target, names);
    logger().info("Downloaded all required models for " + folder);
}

// Progress covers the full range from 0 to 1, as no loading follows. Files already in place are
// kept; there is no option to replace them.
void ModelHub::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& to,
                                    const SubdirectoryDownloadOptions& options) {
    const auto folder = folderName(repo);
    const auto& hub = orStandard(options.hub);
    if (hub.isOffline()) throw DownloadError::networkDisabled("download(" + folder + "/" + subdirectory + ")");
    OwnedSession session(hub, options.configuration);
    const auto& token = options.cancellation;
    auto& files = hub.fileSystem();
    const ModelCache cache(files);
    if (options.progressHandler) options.progressHandler(DownloadProgress(0.0, DownloadPhase::listing()));
    const auto revision = hub.revisionOf(repo);
    auto fetch = HFTreeLister::fetch(hub, session.get(), token, options.config);
    auto listing = HFTreeLister::listTree(hub.registry(), remotePath(repo), revision, subdirectory,
                                          skipRule(options.shouldSkip), fetch);
    requireSizes(listing);

    // Repository paths already begin with the subdirectory, so files are placed under `to` and not
    // under this folder: "voices/a.bin" lands in to/voices/a.bin, which is inside it.
    const auto target = to / subdirectory;
    RepositoryLock lock(target, token, files);
    auto adoption = filesForLegacyAdoption(hub, listing, target, repo, revision, subdirectory, false, fetch);
    cache.adoptLegacyCache(target, revision, adoption, subdirectory);
    cache.prepareForDownload(target, revision);
    const auto wanted = keepWanted(adoption, listing);
    removeAbandonedValidators(files, wanted, [&](const RemoteFile& file) { return to / file.path; });
    const auto n = static_cast<int>(wanted.size());
    logger().info("Found " + std::to_string(n) + " files in " + subdirectory);

    ConcurrentProgress progress(ProgressReporter{options.progressHandler, 1.0}, totalBytesOf(wanted), n);
    // With nothing to fetch no file will ever report, so completion is announced at once.
    if (options.progressHandler) {
        options.progressHandler(DownloadProgress(n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n)));
    }
    // A limit of zero or less still gives one worker, and the limit is raised to 1 before the
    // cast, which would turn a negative number into a huge one. Three files with a limit of 8 use
    // three threads; no files use none.
    const auto workers =
        std::min<std::size_t>(wanted.size(), static_cast<std::size_t>(std::max(1, options.config.maxConcurrentFiles)));
    // This body runs on several threads at once. Each call writes only the paths of its own file,
    // and the shared counting goes through `progress`.
    runBounded(wanted.size(), workers, token, [&](std::size_t index, const platform::CancellationToken& childToken) {
        const auto& file = wanted[index];
        const int i = static_cast<int>(index);
        const auto local = to / file.path;
        const bool skipped = existsAt(files, local);
        if (!skipped) {
            platform::files::createDirectories(files, local.parent_path());
            if (file.size == 0) {
                createEmptyFile(files, local);
            } else {
                auto live = file.size > 0 && options.progressHandler ? progress.liveBytesCallback(i)
                                                                     : ProgressReporter::BytesCallback{};
                // The group's token is passed on, not the caller's, so that a failure in another
                // file stops this transfer.
                fetchListedFile(hub, repo, revision, file, local, options.config, std::move(live),
                                options.configuration, childToken);
            }
        }
        // Skipped and empty files are counted too, so the count reaches n.
        int completed = progress.fileFinished(i, file.size);
        if (!skipped && (completed % 5 == 0 || completed == n)) {
            logger().info("Downloaded " + std::to_string(completed) + "/" + std::to_string(n) + " " + subdirectory +
                          " files");
        }
    });
    logger().info("Downloaded " + subdirectory + " from " + folder);
}

// Takes the lock before looking, so the folder is not removed under a download that holds it. A
// folder that does not exist is an error, and one that cannot be examined is reported the same
// way.
void ModelHub::clearCache(Repo repo, const fs::path& directory) {
    const auto folder = directory / folderName(repo);
    auto& files = standard().fileSystem();
    RepositoryLock lock(folder, platform::CancellationToken::none(), files);
    if (!existsAt(files, folder)) throw platform::PlatformError::posix(ENOENT, folder.string());
    platform::files::removeAll(files, folder);
}

void ModelHub::clearAllCaches() {
    auto& files = standard().fileSystem();
    for (const auto& folder : {platform::paths::applicationSupportDirectory() / "Norvox" / "Models",
                               platform::paths::homeDirectory() / ".cache" / "norvox"}) {
        // Each folder has its own try block, so a failure on the first does not keep the second
        // from being removed.
        try {
            platform::files::removeAll(files, folder);
        } catch (const platform::PlatformError&) {
            // Whatever could not be removed stays; the next load repairs what it needs.
        }
    }
    logger().info("All model caches cleared");
}

} // namespace norvox
