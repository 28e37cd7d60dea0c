/*
 * Lists repositories from a FakeHub through HFTreeLister and checks both the files returned and
 * the requests the hub saw. A test puts files in the repository or replaces single listings with
 * its own pages or faults, and calls startHub before it touches hub. The cases cover the order of
 * the walk, paging, failures, time limits, the reading of entries, refused paths and offline mode.
 */
#include "Norvox/Hub/HFTreeLister.hpp"
#include "Norvox/Hub/HFClient.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/StreamingDownloadDelegate.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"

#include <algorithm>
#include <thread>

using hubtest::repoPath;
using norvox::DownloadError;
using norvox::HFTreeLister;
using norvox::RemoteFile;
using testsupport::FakeHub;

namespace {

// Fixes the repository and the revision "main", so that a test varies only the folder, the
// predicate or what the hub answers.
class HFTreeListerTest : public hubtest::HubTest {
protected:
    // By default every entry is accepted. The listing uses the shared session and the registry in
    // force, whereas listThrough takes both from the hub object it is given.
    std::vector<RemoteFile> list(
        const std::string& folder = "", HFTreeLister::Include include = [](const std::string&, bool) { return true; }) {
        return HFTreeLister::listTree(repoPath, "main", folder, include,
                                      HFTreeLister::fetch(norvox::HFClient::session()));
    }
    // The listing of the repository root through `through`, its registry and its switch.
    std::vector<RemoteFile> listThrough(const norvox::ModelHub& through) {
        return HFTreeLister::listTree(
            through.registry(), repoPath, "main", "", [](const std::string&, bool) { return true; },
            HFTreeLister::fetch(through, through.httpSession(), {}, norvox::DownloadConfig::defaultValue()));
    }

    std::vector<std::string> pathsOf(const std::vector<RemoteFile>& files) {
        std::vector<std::string> paths;
        for (const auto& file : files)
            paths.push_back(file.path);
        return paths;
    }

    DownloadError listingError(const std::string& folder = "") {
        return hubtest::downloadErrorOf([&] { list(folder); }, "the listing");
    }

    // "{base}" stands for the address of the running hub. The warnings expected below show it
    // replaced by hub->baseUrl().
    std::string treeAddress(const std::string& suffix) {
        return "{base}/api/models/" + std::string(repoPath) + "/tree/main" + suffix;
    }
};

} // namespace

TEST_F(HFTreeListerTest, FoldersAreListedDepthFirstAcrossPages) {
    writeRepoFile("a.txt", "1");
    writeRepoFile("dir/x.bin", "22");
    writeRepoFile("dir/y.bin", "333");
    writeRepoFile("skip/z.bin", "4");
    writeRepoFile("z.txt", "55555");
    FakeHub::Options options;
    // The root holds four entries, a.txt, dir, skip and z.txt, and so needs two pages. The folder
    // dir has two files and fits on one, which is why "cursor=2" is requested just once.
    options.pageSize = 2;
    startHub(options);

    // Refusing the directory is enough: it is never requested, so its files need no rule of their
    // own. The files of dir come before z.txt because a folder is walked where it appears.
    auto files = list("", [](const std::string& path, bool isDirectory) { return !(isDirectory && path == "skip"); });
    EXPECT_EQ(pathsOf(files), (std::vector<std::string>{"a.txt", "dir/x.bin", "dir/y.bin", "z.txt"}));
    EXPECT_EQ(files[2].size, 3);
    EXPECT_EQ(files[3].size, 5);
    EXPECT_TRUE(hub->requestsContaining("/tree/main/skip").empty());
    EXPECT_EQ(hub->requestsContaining("/tree/main/dir").size(), 1u);
    EXPECT_EQ(hub->requestsContaining("cursor=2").size(), 1u);
    // Paths stay relative to the repository root even when a folder is listed by itself. This call
    // comes last because it requests dir again and would upset the count above.
    EXPECT_EQ(pathsOf(list("dir")), (std::vector<std::string>{"dir/x.bin", "dir/y.bin"}));
}

TEST_F(HFTreeListerTest, ARepeatingCursorStopsWithAWarning) {
    startHub();
    const std::string first = R"([{"type":"file","path":"a","size":1}])";
    const std::string second = R"([{"type":"file","path":"b","size":1}])";
    // The first page leads to ?page=1, which leads back to the first address. That one has been
    // visited, so paging ends after two pages and keeps both entries instead of failing.
    hub->overrideListing("", {{first, "<" + treeAddress("?page=1") + ">; rel=\"next\""},
                              {second, "<" + treeAddress("") + ">; rel=\"next\""}});
    EXPECT_EQ(pathsOf(list()), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(log.contains("Pagination cursor for repo root repeats " + hub->baseUrl() + "/api/models/" + repoPath +
                             "/tree/main; stopping after 2 page(s)."));

    // The shortest cycle, a page that names itself as the next, ends after one page.
    hub->overrideListing("sub", {{first, "<" + treeAddress("/sub") + ">; rel=\"next\""}});
    EXPECT_EQ(pathsOf(list("sub")), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(log.contains("Pagination cursor for sub repeats " + hub->baseUrl() + "/api/models/" + repoPath +
                             "/tree/main/sub; stopping after 1 page(s)."));
}

TEST_F(HFTreeListerTest, StatusAndBodyFailures) {
    writeRepoFile("sub/f", "x");
    startHub();
    hub->scriptListing("", {FakeHub::Fault::withStatus(429, "[]")});
    auto limited = listingError();
    EXPECT_EQ(limited.errorCase(), DownloadError::Case::rateLimited);
    EXPECT_EQ(limited.message(), "Rate limited while listing files (HTTP 429)");

    // A 503 counts as rate limiting just like a 429. The message names the folder when there is
    // one; for the root it adds nothing.
    hub->scriptListing("sub", {FakeHub::Fault::withStatus(503)});
    EXPECT_EQ(listingError("sub").message(), "Rate limited while listing files in sub (HTTP 503)");

    // A plain 404 is "not found" at the address asked, not an unusable response.
    for (const char* body : {R"({"error":"gone"})", "Not Found", ""}) {
        SCOPED_TRACE(body);
        // The status decides before the body is looked at: JSON, plain text and no body at all
        // give the same error.
        hub->scriptListing("sub", {FakeHub::Fault::withStatus(404, body)});
        auto missing = listingError("sub");
        EXPECT_EQ(missing.errorCase(), DownloadError::Case::downloadFailed);
        EXPECT_NE(std::string(missing.what()).find("not found at http"), std::string::npos) << missing.what();
        EXPECT_NE(std::string(missing.what()).find("/tree/main/sub"), std::string::npos) << missing.what();
    }

    // A success status does not vouch for the body; the markup check refuses this page and reports
    // the folder as its path.
    hub->scriptListing("sub", {FakeHub::Fault::withStatus(200, "<!DOCTYPE html><p>busy</p>")});
    auto html = listingError("sub");
    EXPECT_EQ(html.errorCase(), DownloadError::Case::htmlErrorResponse);
    EXPECT_EQ(html.path(), "sub");

    // A 500 alone does not fail the listing: the body is a well-formed listing, so its entry is
    // returned.
    hub->scriptListing("sub", {FakeHub::Fault::withStatus(500, R"([{"type":"file","path":"sub/f","size":1}])")});
    EXPECT_EQ(pathsOf(list("sub")), std::vector<std::string>{"sub/f"});

    // Truncated JSON is not markup and fails only when parsed. Just the fact that something is
    // thrown is pinned, not its type.
    hub->scriptListing("sub", {FakeHub::Fault::withStatus(200, "[{")});
    EXPECT_THROW(list("sub"), std::exception);
}

TEST_F(HFTreeListerTest, ATricklingListingEndsAtTheStallWatchdogOrTheOverallLimit) {
    // Time for the watchdog moves only when the test advances it, so no case waits for real
    // windows. The order of the three matters: the override is destroyed first, while the queue it
    // installed and the clock behind that still exist.
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue watchdog(clock);
    norvox::StreamingDownloadDelegate::WatchdogQueueOverride installed(watchdog);
    writeRepoFile("a", "1");
    writeRepoFile("b", "2");
    FakeHub::Options options;
    // One entry per page gives the two files two pages, which the case with a slow second page
    // needs.
    options.pageSize = 1;
    startHub(options);
    // A well-formed page of about 300 KB, sent 1 KiB every 20 ms: it would take six seconds.
    std::string entries = R"({"type":"file","path":"b","size":1})";
    while (entries.size() < 300000)
        entries += R"(,{"type":"file","path":"b","size":1})";

    struct Case {
        norvox::DownloadConfig config;
        bool pageOneServed; // the trickle is the second page
        int windows;        // watchdog windows that pass
        bool stalled;       // else the overall limit ends it
    };
    // The whole page is smaller than the 1 << 20 of the first row, so one window of 5 seconds ends
    // in a stall however much has arrived. In the second row three windows are the fewest that
    // pass the limit of 12: 5, 10, 15.
    const Case cases[] = {
        {{1800, 1 << 20, 5, 4}, false, 1, true},
        // No stall check: 15 s pass, and the 12 s of the listing, counted from its first page, are over.
        {{12, 0, 5, 4}, true, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stalled);
        auto gate = std::make_shared<FakeHub::Gate>();
        auto trickle = FakeHub::Fault::withStatus(200, "[" + entries + "]");
        trickle.drip = std::chrono::milliseconds(20);
        trickle.gate = gate;
        std::vector<FakeHub::Fault> faults;
        // Faults are used up one per request. A default one lets the first page through unchanged,
        // so the trickle meets the second.
        if (c.pageOneServed) faults.emplace_back();
        faults.push_back(trickle);
        hub->scriptListing("", faults);

        std::exception_ptr failure;
        // The listing blocks until it ends, so it runs on its own thread while this one moves the
        // clock. An exception leaving a thread would terminate the program, so it is stored and
        // read only after the join.
        std::thread lister([&] {
            try {
                HFTreeLister::listTree(
                    repoPath, "main", "", [](const std::string&, bool) { return true; },
                    HFTreeLister::fetch(norvox::HFClient::session(), {}, c.config));
            } catch (...) {
                failure = std::current_exception();
            }
        });
        // The clock must not move before the slow response is under way, or the windows would pass
        // with no transfer to judge.
        ASSERT_TRUE(gate->waitUntilReached());
        gate->release();
        for (int i = 0; i < c.windows; ++i)
            watchdog.advance(5);
        lister.join();

        ASSERT_TRUE(failure);
        // The type of the exception tells which limit struck, and c.stalled confirms that it was
        // the intended one. Other types are not caught and fail the test.
        try {
            std::rethrow_exception(failure);
        } catch (const DownloadError& error) {
            EXPECT_TRUE(c.stalled) << error.what();
            EXPECT_EQ(error.errorCase(), DownloadError::Case::stalled);
            // A stall reports the full address asked, unlike the markup error, which reports the
            // folder.
            EXPECT_EQ(error.path(), hub->baseUrl() + "/api/models/" + repoPath + "/tree/main");
            EXPECT_TRUE(std::string(error.what()).ends_with("; cancelled, so nothing was downloaded.")) << error.what();
        } catch (const platform::PlatformError& error) {
            EXPECT_FALSE(c.stalled) << error.what();
            EXPECT_TRUE(error.is(platform::ErrorDomain::url, platform::UrlErrorCode::timedOut));
            EXPECT_TRUE(std::string(error.what()).starts_with("The listing did not finish within its time limit"));
        }
    }
}

TEST_F(HFTreeListerTest, EntriesGiveSizesAndContentIds) {
    startHub();
    hub->overrideListing("", {{R"([
        {"type":"file","path":"lfs","size":10,"oid":"git","lfs":{"oid":"sha256","size":10}},
        {"type":"file","path":"null-lfs","size":1.0,"oid":"git","lfs":null},
        {"type":"file","path":"lfs-no-oid","oid":"git","lfs":{"size":3}},
        {"type":"file","path":"git","size":2.5,"oid":"blob"},
        {"type":"link","path":"other"},
        {"path":"untyped"},
        {"type":"file","path":7},
        {"type":"file","path":"last"}
    ])",
                               std::nullopt}});
    using ID = RemoteFile::ContentID;
    // An lfs oid takes precedence over the git one. Where an lfs key is present but gives no oid,
    // even as null, there is no id at all: the git oid is not used instead. A size of 1.0 counts
    // as 1, but 2.5 or none gives -1, and the size inside lfs is not borrowed. Entries of another
    // type, without a type or with a path that is no string are skipped without failing the
    // listing.
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"lfs", 10, ID::lfsSHA256("sha256")},
                                               {"null-lfs", 1, std::nullopt},
                                               {"lfs-no-oid", -1, std::nullopt},
                                               {"git", -1, ID::gitBlobSHA1("blob")},
                                               {"last", -1, std::nullopt}}));
}

TEST_F(HFTreeListerTest, SizesOutOfRangeAreNoSize) {
    startHub();
    // The largest size accepted is 2^53, 9007199254740992, up to which a double holds every whole
    // number exactly; 9007199254740994.0 is already refused. The range has to be checked before
    // converting, because turning 1e300 into a 64-bit integer is undefined. A negative size also
    // becomes -1, the mark for an unknown one.
    hub->overrideListing("", {{R"([
        {"type":"file","path":"huge","size":1e300},
        {"type":"file","path":"lowest","size":-9.223372036854775808e18},
        {"type":"file","path":"negative","size":-5},
        {"type":"file","path":"above-int64","size":10000000000000000000},
        {"type":"file","path":"beyond-exact","size":9007199254740994.0},
        {"type":"file","path":"largest","size":9007199254740992}
    ])",
                               std::nullopt}});
    std::vector<std::int64_t> sizes;
    for (const auto& file : list())
        sizes.push_back(file.size);
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{-1, -1, -1, -1, -1, 9007199254740992}));
}

TEST_F(HFTreeListerTest, FolderNamesOutsideTheAddressCharactersAreEncoded) {
    writeRepoFile("my folder/x.bin", "1");
    // The escape ends at the slash, which is no hex digit; a letter from a to f there would become
    // part of it.
    writeRepoFile("odd\x7f/y.bin", "22");
    startHub();
    auto paths = pathsOf(list());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"my folder/x.bin", "odd\x7f/y.bin"}));
    // Only the address is encoded, a space as %20 and the byte 7F as %7F. The paths returned keep
    // the original characters.
    EXPECT_EQ(hub->requestsContaining("/tree/main/my%20folder").size(), 1u);
    EXPECT_EQ(hub->requestsContaining("/tree/main/odd%7F").size(), 1u);
}

TEST_F(HFTreeListerTest, HostileListingsCannotEscapeOrLoop) {
    startHub();
    // Covers climbing out with "..", an absolute path, an empty component, a "." component and a
    // backslash. One such entry fails the whole listing, whereas entries of an unknown type are
    // just skipped.
    for (const char* path : {"a/../../x", "/etc/passwd", "a//b", "./a", "a\\b", ""}) {
        // Building the entry with Json escapes the backslash properly, and the expected path below
        // uses the same quoting.
        hub->overrideListing("", {{platform::Json::array({{{"type", "file"}, {"path", path}}}).dump(), std::nullopt}});
        const auto error = listingError();
        EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidResponse) << path;
        // The refusal names the entry, quoted so that no control character gets through.
        EXPECT_EQ(error.path(), platform::Json(path).dump() + " in repo root");
        EXPECT_TRUE(std::string(error.what()).starts_with("Listing entry " + error.path() + " is invalid (a path that"))
            << error.what();
    }
    // A folder that names itself as its own sub-folder.
    hub->overrideListing("", {{R"([{"type":"directory","path":"loop"}])", std::nullopt}});
    // The walk remembers the folders it has visited, so the inner "loop" is passed over after a
    // single request, and the file beside it is still returned.
    hub->overrideListing(
        "loop", {{R"([{"type":"directory","path":"loop"},{"type":"file","path":"loop/f","size":1}])", std::nullopt}});
    EXPECT_EQ(pathsOf(list()), std::vector<std::string>{"loop/f"});
    EXPECT_EQ(hub->requestsContaining("/tree/main/loop").size(), 1u);
}

TEST_F(HFTreeListerTest, OfflineModeMakesNoRequest) {
    // The hub runs although nothing should reach it, so that a stray request would be recorded and
    // seen by the last check.
    startHub();
    const auto error = hubtest::downloadErrorOf([&] { listThrough(offlineHub); }, "the listing");
    EXPECT_EQ(error.errorCase(), DownloadError::Case::networkDisabled);
    // The operation names the address without its host.
    EXPECT_EQ(error.operation(), "listTree(/api/models/" + std::string(repoPath) + "/tree/main)");
    EXPECT_TRUE(hub->requests().empty());
}
