/*
 * Flattens a repository's folder listings into one list of files by recursion: listTree makes a
 * Walk, listFolder requests a folder's pages one after another, and readEntries turns their
 * entries into RemoteFile records or calls listFolder again for a subfolder. The Walk carries the
 * caller's callbacks and the set of listed folders through that recursion. The network sits behind
 * a Fetch function; the one built here blocks the calling thread for each page and holds its pages
 * to one common deadline. An exception drops what was gathered so far.
 */
#include "Norvox/Hub/HFTreeLister.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/HFClient.hpp"
#include "Norvox/Hub/ListingPageDelegate.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/SafePath.hpp"
#include "Norvox/Hub/StreamingDownloadDelegate.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/JsonInteger.hpp"
#include "platform/net/Url.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace norvox {
namespace {

const AppLogger& treeListerLogger() {
    static const AppLogger instance("HFTreeLister");
    return instance;
}

// State shared by the folders of one listing: the folders already listed and the depth.
struct Walk {
    // The references borrow listTree's arguments, so a Walk must not outlive that call. The depth
    // travels as a parameter instead, since it differs per branch.
    const HubRegistry& registry;
    const std::string& repoRemotePath;
    const std::string& revision;
    const HFTreeLister::Include& include;
    const HFTreeLister::Fetch& fetch;
    std::set<std::string> listedFolders;
};

// A listed size in bytes: an integral number from 0 to 2^53 (the integers a JSON number holds
// exactly, and far beyond any file). Anything else is no size, never a conversion out of range.
std::optional<std::int64_t> integralSize(const platform::Json& value) {
    const auto size = platform::jsonInteger(value, platform::WholeFractions::accepted);
    if (size && *size >= 0 && *size <= HFTreeLister::maximumSize) return size;
    return std::nullopt;
}

std::string folderName(const std::string& folder) { return folder.empty() ? "repo root" : folder; }

// A listed path for a message: quoted as a JSON string, so that control characters in it reach
// no log or terminal.
std::string quoted(const std::string& path) {
    return platform::Json(path).dump(-1, ' ', false, platform::Json::error_handler_t::replace);
}

// A present "lfs" member decides alone: without a string "oid" in it the entry gets no content ID,
// and the outer "oid" is not used instead. For a file in Git LFS the git blob is only the small
// pointer file, so its hash would not match the real content.
std::optional<RemoteFile::ContentID> contentID(const platform::Json& entry) {
    if (auto lfs = entry.find("lfs"); lfs != entry.end()) {
        if (lfs->is_object()) {
            if (auto oid = lfs->find("oid"); oid != lfs->end() && oid->is_string()) {
                return RemoteFile::ContentID::lfsSHA256(oid->get<std::string>());
            }
        }
        return std::nullopt;
    }
    if (auto oid = entry.find("oid"); oid != entry.end() && oid->is_string()) {
        return RemoteFile::ContentID::gitBlobSHA1(oid->get<std::string>());
    }
    return std::nullopt;
}

// The end of a listing's time: `seconds` after its first request, set by that request. A limit
// that is not a positive finite number, or lies beyond a year, is taken as a year.
class ListingDeadline {
public:
    // The range is tested before the cast, because a NaN, infinite or huge number of seconds could
    // not be represented in the clock's ticks.
    explicit ListingDeadline(double seconds)
        : limit_(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(
              std::isfinite(seconds) && seconds > 0 && seconds < year ? seconds : year))) {}

    // Only the first call's `now` counts. With a limit of 60 s, pages requested at 12:00:00 and
    // 12:00:50 both get the deadline 12:01:00.
    std::chrono::system_clock::time_point from(std::chrono::system_clock::time_point now) {
        std::lock_guard lock(mutex_);
        if (!deadline_) deadline_ = now + limit_;
        return *deadline_;
    }

private:
    static constexpr double year = 365.0 * 24 * 3600;
    const std::chrono::system_clock::duration limit_;
    std::mutex mutex_;
    std::optional<std::chrono::system_clock::time_point> deadline_;
};

std::vector<RemoteFile> listFolder(Walk& walk, const std::string& folder, int depth);

// Reads one page's entries into `files`, descending into accepted folders.
void readEntries(Walk& walk, const platform::Json& page, const std::string& folder, int depth,
                 std::vector<RemoteFile>& files) {
    for (const auto& entry : page) {
        auto pathMember = entry.find("path");
        auto typeMember = entry.find("type");
        if (pathMember == entry.end() || !pathMember->is_string() || typeMember == entry.end() ||
            !typeMember->is_string()) {
            continue;
        }
        const auto path = pathMember->get<std::string>();
        const auto type = typeMember->get<std::string>();
        if (type != "file" && type != "directory") continue;
        // Checked before the predicate and the recursion, so neither sees such a path. One bad
        // entry ends the whole listing.
        if (!isSafeRelativePath(path)) {
            auto error = DownloadError::invalidListingEntry(
                quoted(path) + " in " + folderName(folder),
                "a path that may leave the repository's folder: empty, absolute, or with an empty, \".\" or "
                "\"..\" component, a backslash or a NUL byte");
            treeListerLogger().error(error.what());
            throw error;
        }
        if (type == "directory") {
            if (!walk.include(path, true)) continue;
            // The recursion runs in the middle of the page, so a subfolder's files take the place
            // of its entry among its siblings.
            auto nested = listFolder(walk, path, depth + 1);
            files.insert(files.end(), std::make_move_iterator(nested.begin()), std::make_move_iterator(nested.end()));
        } else if (walk.include(path, false)) {
            // A missing or unusable size becomes -1 and the file stays in the list; requireSize is
            // what turns that into an error.
            auto size = entry.contains("size") ? integralSize(entry["size"]) : std::nullopt;
            files.push_back(RemoteFile{path, size.value_or(-1), contentID(entry)});
        }
    }
}

std::vector<RemoteFile> listFolder(Walk& walk, const std::string& folder, int depth) {
    const std::string name = folderName(folder);
    // The starting folder has depth 0, so a folder at depth 64 is still listed and one at 65
    // throws. This bounds the call stack when a listing keeps naming new subfolders.
    if (depth > HFTreeLister::maximumDepth) {
        auto error = DownloadError::invalidListingEntry(
            name, "a folder nested deeper than " + std::to_string(HFTreeLister::maximumDepth) + " levels");
        treeListerLogger().error(error.what());
        throw error;
    }
    std::vector<RemoteFile> files;
    // The name is recorded before the first request, so a folder that lists itself or a parent
    // gets an empty list here instead of recursing without end. The first visit supplies its
    // files.
    if (!walk.listedFolders.insert(folder).second) {
        treeListerLogger().warning("Folder " + name + " is listed more than once; skipping the repeat");
        return files;
    }
    // A folder's name may hold any character a path may (a space, a control character): it is
    // percent-encoded into the address, as the file downloads encode their paths.
    auto address = walk.registry.apiModels(walk.repoRemotePath,
                                           "tree/" + walk.revision +
                                               (folder.empty() ? "" : "/" + platform::net::percentEncodePath(folder)));
    std::set<std::string> requested{address.absoluteString()};
    for (;;) {
        auto page = walk.fetch(address);
        int status = page.response.statusCode();
        // The status is judged before the body, since an error reply need not hold a listing.
        // Other failures have no case of their own: a 500 whose body is a JSON object fails the
        // array test below.
        if (status == 429 || status == 503) {
            throw DownloadError::rateLimited(
                status, "Rate limited while " +
                            (folder.empty() ? std::string("listing files") : "listing files in " + folder) + " (HTTP " +
                            std::to_string(status) + ")");
        }
        if (status == 404) throw DownloadError::notFound("the file list of " + name, address.absoluteString());
        // Comes before the parse so that an HTML page is reported as such and not as a JSON syntax
        // error.
        HFClient::validateJSONResponse(page.body, folder);
        auto json = platform::Json::parse(page.body.begin(), page.body.end());
        // readEntries looks up members in each element and relies on this test. An empty array
        // passes and adds no files.
        if (!json.is_array() || !std::all_of(json.begin(), json.end(), [](const auto& e) { return e.is_object(); })) {
            throw DownloadError::invalidResponse();
        }
        readEntries(walk, json, folder, depth, files);

        auto next = HFClient::nextPageURL(page.response);
        if (!next) return files;
        if (!requested.insert(next->absoluteString()).second) {
            treeListerLogger().warning("Pagination cursor for " + name + " repeats " + next->absoluteString() +
                                       "; stopping after " + std::to_string(requested.size()) + " page(s).");
            return files;
        }
        // The set already counts the next page: after 10000 pages read it holds 10001 addresses,
        // and the last one is not fetched. On a repeat, above, nothing was added, so there its
        // size equals the pages read.
        if (requested.size() > HFTreeLister::maximumPages) {
            treeListerLogger().warning("Pagination of " + name + " goes past " +
                                       std::to_string(HFTreeLister::maximumPages) + " pages; stopping there.");
            return files;
        }
        address = *next;
    }
}

} // namespace

// Treats the -1 stored by readEntries, like any negative size, as missing. listTree does not call
// this, so a caller that needs a bound applies it to the files it will use.
void HFTreeLister::requireSize(const RemoteFile& file) {
    if (file.size >= 0) return;
    throw DownloadError::invalidListingEntry(quoted(file.path), "no size: a whole number of bytes from 0 to " +
                                                                    std::to_string(maximumSize) +
                                                                    " is needed to bound the file");
}

std::vector<RemoteFile> HFTreeLister::listTree(const HubRegistry& registry, const std::string& repoRemotePath,
                                               const std::string& revision, const std::string& startingAt,
                                               const Include& include, const Fetch& fetch) {
    Walk walk{registry, repoRemotePath, revision, include, fetch, {}};
    return listFolder(walk, startingAt, 0);
}

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& revision,
                                               const std::string& startingAt, const Include& include,
                                               const Fetch& fetch) {
    return listTree(ModelHub::standard().registry(), repoRemotePath, revision, startingAt, include, fetch);
}

HFTreeLister::Fetch HFTreeLister::fetch(platform::net::Session session, platform::CancellationToken token,
                                        const DownloadConfig& config) {
    return fetch(ModelHub::standard(), std::move(session), std::move(token), config);
}

HFTreeLister::Fetch HFTreeLister::fetch(const ModelHub& hub, platform::net::Session session,
                                        platform::CancellationToken token, const DownloadConfig& config) {
    // Held by shared pointer because copying a std::function copies its target: the copies must
    // share one deadline. Each call of fetch starts a new one.
    auto deadline = std::make_shared<ListingDeadline>(config.timeout);
    return [&hub, session = std::move(session), token = std::move(token), config,
            deadline](const platform::net::Url& url) {
        // Asked again for each page, so going offline during a listing stops it at the next
        // request.
        if (hub.isOffline()) throw DownloadError::networkDisabled("listTree(" + url.path() + ")");
        platform::net::Request request(url);
        request.timeoutInterval = 1800;
        hub.authorize(request);
        // The deadline is computed from this queue's clock because the delegate compares it with
        // the same clock.
        auto& watchdogQueue = StreamingDownloadDelegate::watchdogQueue();
        auto delegate = std::make_shared<ListingPageDelegate>(
            watchdogQueue, ListingPageDelegate::Limits{maximumPageBytes, config.minStallBytes, config.stallWindow,
                                                       deadline->from(watchdogQueue.clock().now())});
        auto task = session.dataTask(request, delegate);
        auto result = delegate->result();
        {
            // Cancellation and the watchdog are both set up before the task starts. If a cancel
            // completes the task even before watch runs, watch sees that and drops its timer.
            auto registration = token.onCancel([task] { task.cancel(); });
            delegate->watch(task);
            task.resume();
            // Has no time limit of its own: it returns when didComplete fills the promise, which
            // is also how a cancelled task ends the wait.
            result.wait();
        }
        auto page = result.get();
        return Page{std::move(page.body), std::move(page.response)};
    };
}

} // namespace norvox
