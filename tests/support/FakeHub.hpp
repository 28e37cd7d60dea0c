#pragma once

#include "tests/support/LoopbackHttpServer.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A model hub on a loopback address for tests. It serves folders on disk as repositories at a
// revision or several: the tree endpoint "/api/models/<org>/<repo>/tree/<revision>[/<folder>]"
// (one folder per request, or everything below it with "recursive=true"; entries sorted by
// path, optionally paged with a Link header) and the
// file endpoint "/<org>/<repo>/resolve/<revision>/<path>" (Range and If-Range, 200/206/416,
// strong or weak ETags, Last-Modified). Tests script faults per file or per listed folder;
// each matching request consumes the next fault; a fault may hold its answer at a gate. Every request is recorded.
// Files are read from disk at each request, so a test may change them between requests. Thread-safe.
class FakeHub {
public:
    using Fields = LoopbackHttpServer::Fields;

    enum class Validator { strongETag, weakETag, weakETagAndLastModified, lastModified, none };

    struct Options {
        std::string address = "127.0.0.1";           // loopback address to listen on
        std::size_t pageSize = 0;                    // listing entries per page; 0: one page per folder
        Validator validator = Validator::strongETag; // which resume validators file answers carry
        bool contentIds = true;                      // list git blob ids ("oid") and large-file SHA-256s
        std::int64_t lfsThreshold = 1024;            // files of at least this size are large-file entries (bytes)
        std::chrono::seconds lifetime =
            std::chrono::seconds(300); // the server stops itself after this (a test's time limit)
    };

    // Holds the answers it is scripted on until the test releases it, so a test can act while a
    // download is known to be under way. Shared by the test and the hub; thread-safe.
    class Gate {
    public:
        // Waits until `requests` requests have reached the gate; false when fewer came within `timeout`.
        bool waitUntilReached(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                              std::size_t requests = 1) const;
        // Lets every held request, and every later one, be answered.
        void release();

        // The hub's side: records a held request, and tells whether it may go on.
        void reach();
        bool isReleased() const;

    private:
        mutable std::mutex mutex_;
        mutable std::condition_variable changed_;
        std::size_t reached_ = 0; // requests that came to the gate; guarded by mutex_
        bool released_ = false;   // guarded by mutex_
    };

    // One scripted answer. With `status` set the request is answered with it (and `body`,
    // `headers`) instead of being served; with `redirectBase` it gets a 302 to that base and
    // the same target; otherwise the file is served with the listed changes.
    struct Fault {
        int status = 0;
        std::string body;
        Fields headers;
        std::optional<std::string> redirectBase;
        std::optional<std::int64_t> dropAfter;         // body bytes sent before the connection is cut
        std::optional<std::int64_t> stallAfter;        // body bytes sent before the answer stalls
        std::optional<std::chrono::milliseconds> drip; // pause between 1 KiB pieces of the body (a scripted one too)
        bool ignoreRange = false;                      // answer 200 with everything, as if Range were absent
        bool ignoreIfRange = false;                    // answer Range with a 206 of the file as it is now
        std::optional<Validator> validator;            // in place of the hub's own for this answer
        std::optional<std::string> content;            // served in place of the file's bytes
        std::shared_ptr<Gate> gate;                    // the answer waits for its release first

        static Fault withStatus(int status, std::string body = {}, Fields headers = {});
        static Fault redirect(std::string base);
        static Fault dropAfterBytes(std::int64_t bytes);
        static Fault stallAfterBytes(std::int64_t bytes);
        static Fault heldAt(std::shared_ptr<Gate> gate);
    };

    // A listing page served verbatim; "{base}" in `link` becomes the hub's base address.
    struct Page {
        std::string body;
        std::optional<std::string> link; // the whole Link field value
    };

    struct RecordedRequest {
        std::string method;
        std::string target;
        Fields headers;
        std::optional<std::string> header(std::string_view name) const;
    };

    FakeHub();
    explicit FakeHub(Options options);
    ~FakeHub();

    // Serves `folder` as the repository "<org>/<repo>" at `revision` (besides its other
    // revisions; the same revision again replaces the folder).
    void addRepository(const std::string& repoPath, std::filesystem::path folder, std::string revision = "main");
    std::string baseUrl() const { return server_->baseUrl(); }

    // Faults for the file at `path` (from the repository root), for requests to any repository.
    void scriptFile(const std::string& path, std::vector<Fault> faults);
    // Faults for listings of `folder` ("" for the root).
    void scriptListing(const std::string& folder, std::vector<Fault> faults);
    // Pages served for `folder` instead of its real contents; page k is asked for with "?page=k".
    void overrideListing(const std::string& folder, std::vector<Page> pages);

    std::vector<RecordedRequest> requests() const;
    // Recorded requests whose target contains `fragment`.
    std::vector<RecordedRequest> requestsContaining(std::string_view fragment) const;
    std::size_t peakInFlight() const { return server_->peakInFlight(); }

private:
    struct Repository {
        std::filesystem::path folder;
        std::string revision;
    };

    void handle(const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange);
    void serveTree(const Repository& repo, const std::string& repoPath, const std::string& folder,
                   const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange);
    void serveFile(const Repository& repo, const std::string& path, const LoopbackHttpServer::Request& request,
                   LoopbackHttpServer::Exchange& exchange);
    std::optional<Fault> nextFault(std::map<std::string, std::vector<Fault>>& faults, const std::string& key);
    bool answerFault(const Fault& fault, const LoopbackHttpServer::Request& request,
                     LoopbackHttpServer::Exchange& exchange);

    Options options_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Repository>> repositories_; // by "<org>/<repo>", one per revision
    std::map<std::string, std::vector<Fault>> fileFaults_;
    std::map<std::string, std::vector<Fault>> listingFaults_;
    std::map<std::string, std::vector<Page>> listingOverrides_;
    std::vector<RecordedRequest> requests_;
    std::unique_ptr<LoopbackHttpServer> server_; // last: stops before the state above goes
};

} // namespace testsupport
