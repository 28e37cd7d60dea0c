/*
 * Serves repositories from local folders over a loopback HTTP server, with file listings under
 * "/api/models/" and file downloads elsewhere, and misbehaves on request. handle() records the
 * request, splits its path, looks up the repository and revision, and passes on to serveTree() or
 * serveFile(). Both first take the next scripted fault for their path: answerFault() may settle
 * the request outright, and otherwise a file fault goes on to shape the download. Scripts,
 * repositories and recorded requests are shared between the test and the server's handlers under
 * `mutex_`, and are copied out so that no lock is held while a response is sent.
 */
#include "tests/support/FakeHub.hpp"

#include "platform/core/Json.hpp"
#include "platform/crypto/Bytes.hpp"
#include "platform/crypto/Hasher.hpp"
#include "platform/net/HttpDate.hpp"
#include "platform/net/HttpHeaders.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>

namespace testsupport {
namespace fs = std::filesystem;
namespace {

// A cheap content fingerprint for ETags (not a security hash).
std::string fingerprint(std::string_view bytes) {
    // Mixes in one byte at a time, with the multiplication wrapping at 64 bits. The result has at
    // most 16 hex digits without leading zeros, so the buffer cannot overflow and the length may
    // vary.
    std::uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ULL;
    char text[17];
    auto end = std::to_chars(text, text + 16, hash, 16).ptr;
    return std::string(text, end);
}

// Hex digest of a file, optionally after a prefix (git's blob header).
std::string digestOf(platform::crypto::Hasher::Algorithm algorithm, const fs::path& file, std::string_view prefix) {
    // The prefix is hashed ahead of the file's bytes in the same run, so the digest covers both as
    // one stream.
    platform::crypto::Hasher hasher(algorithm);
    hasher.update(platform::crypto::bytesOf(prefix));
    hasher.updateFromFile(file);
    std::vector<std::uint8_t> digest(hasher.digestSize());
    hasher.finalize(digest);
    return platform::crypto::hexString(digest);
}

std::string jsonError(const std::string& message) { return platform::Json{{"error", message}}.dump(); }

// "bytes=N-" or "bytes=N-M": the start offset (the end is not needed here).
std::optional<std::int64_t> rangeStart(const std::optional<std::string>& header) {
    // "bytes=400-" and "bytes=400-499" both give 400. Without a dash after the number the header
    // is treated as absent, and so is the suffix form "bytes=-500": it parses as a negative number
    // with nothing behind it. The caller then sends the whole file.
    if (!header || !header->starts_with("bytes=")) return std::nullopt;
    std::int64_t start = 0;
    auto text = std::string_view(*header).substr(6);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), start);
    if (error != std::errc{} || end == text.data() + text.size() || *end != '-') return std::nullopt;
    return start;
}

// Finds the parameter only when it comes first in the query: "cursor=2&recursive=true" gives 2 for
// "cursor" and nothing for "recursive". Links built in serveTree() therefore put the cursor in
// front. Digits are read up to the first other character.
std::optional<std::size_t> queryNumber(const std::optional<std::string>& query, std::string_view name) {
    if (!query || !query->starts_with(std::string(name) + "=")) return std::nullopt;
    std::size_t value = 0;
    auto text = std::string_view(*query).substr(name.size() + 1);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;
    return value;
}

// Splits "/<org>/<repo>/<kind>/<revision>[/<rest>]" after an optional prefix.
struct Route {
    std::string repoPath;
    std::string kind;
    std::string revision;
    std::string rest;
};
// Takes exactly four segments and leaves the remainder whole: "/org/repo/resolve/main/a/b.bin"
// gives repoPath "org/repo", kind "resolve", revision "main" and rest "a/b.bin". With fewer than
// four there is no route; with just four, rest is empty, which serveTree() takes as the
// repository's root.
std::optional<Route> route(std::string_view path) {
    std::vector<std::string_view> parts;
    for (int i = 0; i < 4; ++i) {
        if (!path.starts_with('/')) return std::nullopt;
        path.remove_prefix(1);
        auto end = path.find('/');
        parts.push_back(path.substr(0, end));
        path = end == std::string_view::npos ? std::string_view{} : path.substr(end);
    }
    if (path.starts_with('/')) path.remove_prefix(1);
    return Route{std::string(parts[0]) + "/" + std::string(parts[1]), std::string(parts[2]), std::string(parts[3]),
                 std::string(path)};
}

} // namespace

std::optional<std::string> FakeHub::RecordedRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        // Uses the shared header-name comparison and returns the first match, so later fields of
        // the same name are not seen.
        if (platform::net::HttpHeaders::namesEqual(field, name)) return value;
    }
    return std::nullopt;
}

FakeHub::Fault FakeHub::Fault::withStatus(int status, std::string body, Fields headers) {
    Fault fault;
    fault.status = status;
    fault.body = std::move(body);
    fault.headers = std::move(headers);
    return fault;
}

FakeHub::Fault FakeHub::Fault::redirect(std::string base) {
    Fault fault;
    fault.redirectBase = std::move(base);
    return fault;
}

FakeHub::Fault FakeHub::Fault::dropAfterBytes(std::int64_t bytes) {
    Fault fault;
    fault.dropAfter = bytes;
    return fault;
}

FakeHub::Fault FakeHub::Fault::stallAfterBytes(std::int64_t bytes) {
    Fault fault;
    fault.stallAfter = bytes;
    return fault;
}

FakeHub::Fault FakeHub::Fault::heldAt(std::shared_ptr<Gate> gate) {
    Fault fault;
    fault.gate = std::move(gate);
    return fault;
}

bool FakeHub::Gate::waitUntilReached(std::chrono::milliseconds timeout, std::size_t requests) const {
    std::unique_lock lock(mutex_);
    // Waits for a number of arrivals, not for the release. The count never goes down, so requests
    // that came before this call are included. False means the timeout passed first.
    return changed_.wait_for(lock, timeout, [&] { return reached_ >= requests; });
}

// Sets the flag without notifying: the held handlers poll isReleased(), and `changed_` serves
// waitUntilReached(). The gate stays open from here on, also for requests that reach it later.
void FakeHub::Gate::release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
}

void FakeHub::Gate::reach() {
    {
        const std::lock_guard lock(mutex_);
        // Counted before the handler starts to wait, so a test that sees the count knows the
        // request is being held, or is about to be.
        ++reached_;
    }
    changed_.notify_all();
}

bool FakeHub::Gate::isReleased() const {
    const std::lock_guard lock(mutex_);
    return released_;
}

FakeHub::FakeHub() : FakeHub(Options{}) {}

FakeHub::FakeHub(Options options) : options_(std::move(options)) {
    server_ = std::make_unique<LoopbackHttpServer>(
        [this](const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange) {
            handle(request, exchange);
        },
        options_.address, options_.lifetime);
}

// The handler captures `this`, so the server is stopped while the members it uses still exist.
FakeHub::~FakeHub() { server_->stop(); }

void FakeHub::addRepository(const std::string& repoPath, fs::path folder, std::string revision) {
    std::lock_guard lock(mutex_);
    auto& revisions = repositories_[repoPath];
    // Adding a revision again replaces its folder, so a revision appears at most once per
    // repository. Other revisions of the same repository stay served.
    std::erase_if(revisions, [&](const Repository& served) { return served.revision == revision; });
    revisions.push_back(Repository{std::move(folder), std::move(revision)});
}

void FakeHub::scriptFile(const std::string& path, std::vector<Fault> faults) {
    std::lock_guard lock(mutex_);
    auto& queue = fileFaults_[path];
    // Appends, so repeated calls extend the script. The key is the path inside the repository,
    // which means that repositories holding the same path draw from one queue.
    queue.insert(queue.end(), faults.begin(), faults.end());
}

void FakeHub::scriptListing(const std::string& folder, std::vector<Fault> faults) {
    std::lock_guard lock(mutex_);
    auto& queue = listingFaults_[folder];
    queue.insert(queue.end(), faults.begin(), faults.end());
}

void FakeHub::overrideListing(const std::string& folder, std::vector<Page> pages) {
    std::lock_guard lock(mutex_);
    listingOverrides_[folder] = std::move(pages);
}

std::vector<FakeHub::RecordedRequest> FakeHub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeHub::RecordedRequest> FakeHub::requestsContaining(std::string_view fragment) const {
    std::vector<RecordedRequest> matching;
    // requests() returns a copy made under the lock, so its elements can be moved out without
    // touching the recorded list.
    for (auto& request : requests()) {
        if (request.target.find(fragment) != std::string::npos) matching.push_back(std::move(request));
    }
    return matching;
}

// Takes the oldest fault off the queue, so each one affects a single request; once the queue is
// used up, requests are served normally. Taking it under the lock keeps two parallel requests from
// getting the same fault.
std::optional<FakeHub::Fault> FakeHub::nextFault(std::map<std::string, std::vector<Fault>>& faults,
                                                 const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = faults.find(key);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    Fault fault = std::move(it->second.front());
    it->second.erase(it->second.begin());
    return fault;
}

// Returns true when the request is finished with, answered or given up, so the caller must not
// respond again. False means the normal answer should follow, as after a gate without a redirect
// or status. The gate comes first, so it can be combined with any of the other faults.
bool FakeHub::answerFault(const Fault& fault, const LoopbackHttpServer::Request& request,
                          LoopbackHttpServer::Exchange& exchange) {
    if (fault.gate) {
        // reach() wakes the waiting test. The handler then looks every 5 ms, using the exchange's
        // own pause so that it notices the server stopping.
        fault.gate->reach();
        // A stopping server ends the wait; the request then goes unanswered.
        while (!fault.gate->isReleased())
            if (!exchange.pause(std::chrono::milliseconds(5))) return true;
    }
    if (fault.redirectBase) {
        // Keeps the request's path and query and changes just the base in front of them.
        exchange.respond(302, {{"Location", *fault.redirectBase + request.target}}, "");
        return true;
    }
    if (fault.status == 0) return false;
    if (!fault.drip) {
        exchange.respond(fault.status, fault.headers, fault.body);
        return true;
    }
    // The full length is declared up front and the body then trickles out: 2500 bytes go as 1024,
    // 1024 and 452, with a pause between pieces but none after the last.
    exchange.sendHead(fault.status, fault.headers, static_cast<std::int64_t>(fault.body.size()));
    for (std::size_t at = 0; at < fault.body.size(); at += 1024) {
        if (!exchange.send(std::string_view(fault.body).substr(at, 1024))) return true;
        if (at + 1024 < fault.body.size() && !exchange.pause(*fault.drip)) return true;
    }
    return true;
}

void FakeHub::handle(const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before any routing or fault, so requests that end in a 404 or are never
        // answered show up as well.
        requests_.push_back({request.method, request.target, request.headers});
    }
    auto path = request.path();
    // The prefix decides which kind of route is valid: "tree" behind it and "resolve" without it.
    // Other combinations get the general 404.
    bool isTree = path.starts_with("/api/models/");
    auto parts = route(isTree ? std::string_view(path).substr(std::string_view("/api/models").size()) : path);
    if (!parts || parts->kind != (isTree ? "tree" : "resolve")) {
        exchange.respond(404, {{"Content-Type", "application/json"}}, jsonError("Not found"));
        return;
    }
    // Copied out under the lock, so serving can go on without it even if the test replaces the
    // revision meanwhile. `known` tells a missing repository from a missing revision, as the two
    // have different error messages.
    std::optional<Repository> repo;
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = repositories_.find(parts->repoPath); it != repositories_.end()) {
            known = true;
            for (const auto& served : it->second)
                if (served.revision == parts->revision) repo = served;
        }
    }
    if (!known) {
        exchange.respond(404, {{"Content-Type", "application/json"}}, jsonError("Repository not found"));
        return;
    }
    if (!repo) {
        exchange.respond(404, {{"Content-Type", "application/json"}}, jsonError("Invalid rev id: " + parts->revision));
        return;
    }
    if (isTree) {
        serveTree(*repo, parts->repoPath, parts->rest, request, exchange);
    } else {
        serveFile(*repo, parts->rest, request, exchange);
    }
}

void FakeHub::serveTree(const Repository& repo, const std::string& repoPath, const std::string& folder,
                        const LoopbackHttpServer::Request& request, LoopbackHttpServer::Exchange& exchange) {
    // A fault that does not settle the request is dropped here, and the normal listing follows.
    if (auto fault = nextFault(listingFaults_, folder); fault && answerFault(*fault, request, exchange)) return;
    std::optional<std::vector<Page>> pages;
    {
        std::lock_guard lock(mutex_);
        // Overrides are keyed by folder alone and come before anything on disk, so the folder need
        // not exist.
        if (auto it = listingOverrides_.find(folder); it != listingOverrides_.end()) pages = it->second;
    }
    if (pages) {
        // Without a leading page parameter the first page is served. Pages count from 0, so with
        // two pages "page=2" is a 404.
        auto index = queryNumber(request.query(), "page").value_or(0);
        if (index >= pages->size()) {
            exchange.respond(404, {}, jsonError("No such page"));
            return;
        }
        const auto& page = (*pages)[index];
        Fields headers{{"Content-Type", "application/json"}};
        if (page.link) {
            auto link = *page.link;
            // Stands in for the server's address, which a test need not know when it writes the
            // pages.
            for (auto at = link.find("{base}"); at != std::string::npos; at = link.find("{base}")) {
                link.replace(at, 6, baseUrl());
            }
            headers.emplace_back("Link", link);
        }
        exchange.respond(200, headers, page.body);
        return;
    }

    auto directory = folder.empty() ? repo.folder : repo.folder / folder;
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        exchange.respond(404, {{"Content-Type", "application/json"}}, jsonError("Entry not found"));
        return;
    }
    const auto query = request.query();
    const bool recursive = query && query->find("recursive=true") != std::string::npos;
    std::vector<fs::directory_entry> entries;
    if (recursive)
        entries.assign(fs::recursive_directory_iterator(directory), fs::recursive_directory_iterator{});
    else
        entries.assign(fs::directory_iterator(directory), fs::directory_iterator{});
    // Directory iteration has no defined order, and the cursor is an index into this list. Sorting
    // gives successive requests the same order, so that pages neither repeat nor skip entries
    // while the folder is unchanged.
    std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        return fs::relative(a.path(), directory).generic_string() < fs::relative(b.path(), directory).generic_string();
    });
    auto start = queryNumber(request.query(), "cursor").value_or(0);
    // A page size of 0 means no paging: the count covers the whole list and no next link is made.
    auto count = options_.pageSize == 0 ? entries.size() : options_.pageSize;
    auto json = platform::Json::array();
    for (std::size_t i = start; i < entries.size() && i < start + count; ++i) {
        // Paths are given from the repository's root, not from the listed folder: the entry
        // "b.bin" in folder "a" is reported as "a/b.bin".
        auto relative = fs::relative(entries[i].path(), repo.folder).generic_string();
        if (entries[i].is_directory()) {
            json.push_back({{"type", "directory"}, {"path", relative}, {"size", 0}});
        } else {
            auto size = static_cast<std::int64_t>(fs::file_size(entries[i].path()));
            platform::Json entry{{"type", "file"}, {"path", relative}, {"size", size}};
            if (options_.contentIds) {
                // Git names a blob by the SHA-1 of "blob <size>", a NUL and the content. The NUL
                // is appended separately, because a string built from a literal would end before
                // it.
                std::string header = "blob " + std::to_string(size);
                header.push_back('\0');
                entry["oid"] = digestOf(platform::crypto::Hasher::Algorithm::sha1, entries[i].path(), header);
                // Files at or above the threshold also carry an "lfs" entry with the SHA-256 of
                // the plain content; the Git id stays beside it.
                if (size >= options_.lfsThreshold) {
                    entry["lfs"] = {
                        {"oid", digestOf(platform::crypto::Hasher::Algorithm::sha256, entries[i].path(), "")},
                        {"size", size}};
                }
            }
            json.push_back(std::move(entry));
        }
    }
    Fields headers{{"Content-Type", "application/json"}};
    // With 5 entries and a page size of 2, the links lead to cursors 2 and 4; the third page holds
    // the last entry and has no link, as 4 + 2 is past the end.
    if (start + count < entries.size()) {
        auto next = baseUrl() + "/api/models/" + repoPath + "/tree/" + repo.revision +
                    (folder.empty() ? "" : "/" + folder) + "?cursor=" + std::to_string(start + count) +
                    (recursive ? "&recursive=true" : "");
        headers.emplace_back("Link", "<" + next + ">; rel=\"next\"");
    }
    exchange.respond(200, headers, json.dump());
}

void FakeHub::serveFile(const Repository& repo, const std::string& path, const LoopbackHttpServer::Request& request,
                        LoopbackHttpServer::Exchange& exchange) {
    // An empty Fault stands in when nothing is scripted, so the code below can read its fields
    // without checking. The disk is looked at after answerFault(), so changes made while a request
    // is held at a gate are what gets served.
    auto fault = nextFault(fileFaults_, path).value_or(Fault{});
    if (answerFault(fault, request, exchange)) return;
    auto file = repo.folder / path;
    std::error_code error;
    // Scripted content replaces the file and does not need one on disk.
    if (!fault.content && !fs::is_regular_file(file, error)) {
        exchange.respond(404, {{"Content-Type", "application/json"}}, jsonError("Entry not found"));
        return;
    }
    // Files are streamed from disk; their tag comes from size and modification time, so a
    // test that rewrites a file changes it.
    const auto size = fault.content ? static_cast<std::int64_t>(fault.content->size())
                                    : static_cast<std::int64_t>(fs::file_size(file));
    const auto modifiedAt =
        fault.content ? std::chrono::system_clock::now() : std::chrono::file_clock::to_sys(fs::last_write_time(file));
    // Scripted content is tagged by its bytes, so the same content keeps its tag, although its
    // modification time is the moment of the request.
    const auto tag = fingerprint(fault.content ? *fault.content
                                               : path + "/" + std::to_string(size) + "/" +
                                                     std::to_string(modifiedAt.time_since_epoch().count()));
    const auto modified = platform::net::formatHttpDate(modifiedAt);

    Fields headers{{"Content-Type", "application/octet-stream"}};
    // What an If-Range header must equal for a partial answer. A weak ETag is sent but not stored
    // here, since HTTP requires a strong comparison for If-Range; with weakETag or none, a
    // conditional range therefore gets the full file.
    std::optional<std::string> validator;
    switch (fault.validator.value_or(options_.validator)) {
    case Validator::strongETag:
        validator = "\"" + tag + "\"";
        headers.emplace_back("ETag", *validator);
        break;
    case Validator::weakETag: headers.emplace_back("ETag", "W/\"" + tag + "\""); break;
    // Falls through to add the date, which then serves as the validator beside the weak tag.
    case Validator::weakETagAndLastModified: headers.emplace_back("ETag", "W/\"" + tag + "\""); [[fallthrough]];
    case Validator::lastModified:
        validator = modified;
        headers.emplace_back("Last-Modified", modified);
        break;
    case Validator::none: break;
    }
    // A scripted header replaces a generated one of the same name instead of being sent twice. The
    // validator is not changed by this: If-Range is still compared with the generated value.
    for (const auto& field : fault.headers) {
        std::erase_if(headers,
                      [&](const auto& h) { return platform::net::HttpHeaders::namesEqual(h.first, field.first); });
        headers.push_back(field);
    }

    auto start = rangeStart(request.header("Range"));
    auto ifRange = request.header("If-Range");
    // A range without If-Range is honoured as it stands; with it, the value must match the
    // validator. The two ignore flags play servers that disregard one header or the other. If the
    // test fails, the answer is a 200 from the first byte.
    bool useRange =
        start && !fault.ignoreRange && (!ifRange || fault.ignoreIfRange || (validator && *ifRange == *validator));
    int status = 200;
    std::int64_t offset = 0;
    if (useRange) {
        // A start equal to the size is already past the last byte, so a client resuming a complete
        // file gets 416 with the real size. An empty file has no valid start at all.
        if (*start >= size) {
            exchange.respond(416, {{"Content-Range", "bytes */" + std::to_string(size)}}, "");
            return;
        }
        status = 206;
        offset = *start;
        // Sends through to the end of the file whatever end was asked for: start 400 of 1000 bytes
        // gives "bytes 400-999/1000" and a length of 600.
        headers.emplace_back("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" +
                                                  std::to_string(size));
    }
    // Announces the full remaining length even when a fault will cut the body short, which lets
    // the client tell that bytes are missing.
    exchange.sendHead(status, headers, size - offset);

    std::ifstream in;
    if (!fault.content) in.open(file, std::ios::binary);
    in.seekg(offset);
    const auto length = size - offset;
    // The fault limits count bytes of this response, not positions in the file. With 1000 bytes, a
    // start of 400 and a drop after 300, bytes 400 to 699 are sent. If both limits are set, the
    // smaller one applies.
    auto limit = length;
    if (fault.dropAfter) limit = std::min(limit, *fault.dropAfter);
    if (fault.stallAfter) limit = std::min(limit, *fault.stallAfter);
    // Also sets the size of the pieces: a drip sends 1024 bytes between pauses, a normal download
    // up to 256 KiB at a time.
    std::string buffer(fault.drip ? 1024 : 256 * 1024, '\0');
    for (std::int64_t sent = 0; sent < limit;) {
        auto count =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), limit - sent));
        std::string_view piece;
        if (fault.content) {
            piece = std::string_view(*fault.content).substr(static_cast<std::size_t>(offset + sent), count);
        } else {
            in.read(buffer.data(), static_cast<std::streamsize>(count));
            piece = std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()));
            // The file can shrink while it is being streamed; without this check the loop would
            // never advance.
            if (piece.empty()) break;
        }
        if (!exchange.send(piece)) return;
        sent += static_cast<std::int64_t>(piece.size());
        if (fault.drip && sent < limit && !exchange.pause(*fault.drip)) return;
    }
    // A limit at or beyond the length cuts nothing off, so such a response ends normally. When
    // both faults would cut it short, the stall takes precedence.
    if (fault.stallAfter && *fault.stallAfter < length) {
        exchange.hold();
    } else if (fault.dropAfter && *fault.dropAfter < length) {
        exchange.drop();
    }
}

} // namespace testsupport
