#pragma once

#include "Norvox/Hub/DownloadConfig.hpp"
#include "Norvox/Hub/RemoteFile.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/net/HttpResponse.hpp"
#include "platform/net/Session.hpp"
#include "platform/net/Url.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace norvox {

class HubRegistry;
class ModelHub;

// Lists which files a hub repository holds at a revision: reads the tree endpoint one folder
// per request, follows its "Link" paging, descends into the folders the caller's predicate
// accepts (depth first) and returns the accepted files in listing order. Entries whose path
// could leave a local folder are refused as an invalid response. Guards against hostile
// listings: a folder listed twice is skipped, nesting and the pages per folder are bounded,
// and the default fetch caps each page's size. Static members only; listings keep no shared
// state, so several may run at once.
class HFTreeLister {
public:
    HFTreeLister() = delete;

    struct Page {
        std::vector<std::uint8_t> body;
        platform::net::HttpResponse response;
    };
    // Performs one GET of a page.
    using Fetch = std::function<Page(const platform::net::Url&)>;
    // Asked for every well-formed entry with its full path; for a folder, true descends into it.
    using Include = std::function<bool(const std::string& path, bool isDirectory)>;

    static constexpr int maximumDepth = 64;                            // folder levels below the starting folder
    static constexpr std::size_t maximumPages = 10000;                 // pages read per folder
    static constexpr std::size_t maximumPageBytes = 64u << 20;         // body size of one page (bytes)
    static constexpr std::int64_t maximumSize = std::int64_t{1} << 53; // largest listed size read (bytes)

    // Refuses a listed file without a usable size (DownloadError::invalidListingEntry): with no
    // size, nothing bounds its body.
    static void requireSize(const RemoteFile& file);

    // `startingAt` is a folder path from the repository root without leading or trailing "/"
    // ("" for the root); `revision` goes into the address unchanged. The addresses are formed by
    // `registry` (without one: the standard hub's).
    static std::vector<RemoteFile> listTree(const HubRegistry& registry, const std::string& repoRemotePath,
                                            const std::string& revision, const std::string& startingAt,
                                            const Include& include, const Fetch& fetch);
    static std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                            const std::string& startingAt, const Include& include, const Fetch& fetch);

    // The default fetch over `session`: refuses to run while `hub` (without one: the standard
    // hub) is offline, sends the hub token to the hub's origin only, and ends with `token`;
    // `hub` must outlive the fetch. Each page is watched by the downloads' stall watchdog
    // (`config.minStallBytes` per `config.stallWindow`), and every page fetched through this
    // one function must arrive within `config.timeout` seconds of its first request: a hub that
    // trickles bytes cannot hold a listing longer than that.
    static Fetch fetch(const ModelHub& hub, platform::net::Session session, platform::CancellationToken token,
                       const DownloadConfig& config);
    static Fetch fetch(platform::net::Session session,
                       platform::CancellationToken token = platform::CancellationToken::none(),
                       const DownloadConfig& config = DownloadConfig::defaultValue());
};

} // namespace norvox
