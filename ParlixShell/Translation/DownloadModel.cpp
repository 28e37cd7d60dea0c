/*
 * Decodes, encodes and checks a package manifest, and compares files on disk with its entries.
 * Decoding looks only at shape, that is, which keys are there and of what type; the rules on
 * values are in validate, which therefore has to pass before names, version or address are used to
 * build paths and requests. verify depends on neither step: it takes one entry and reads the whole
 * file to compare its digest.
 */
#include "ParlixShell/Translation/DownloadModel.hpp"

#include "ParlixShell/Translation/ModelDownloadFailure.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/net/Url.hpp"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>

namespace parlix {
namespace {

using platform::Json;

[[noreturn]] void undecodable(const std::string& what) {
    throw platform::LocalizedError("The model package manifest cannot be read: " + what + ".");
}

const Json& member(const Json& object, const char* key, const std::string& where) {
    auto found = object.find(key);
    if (found == object.end()) undecodable(where + "\"" + key + "\" is missing");
    return *found;
}

std::string text(const Json& object, const char* key, const std::string& where = {}) {
    const auto& value = member(object, key, where);
    if (!value.is_string()) undecodable(where + "\"" + key + "\" is not a string");
    return value.get<std::string>();
}

// A number above INT64_MAX is held as unsigned and would turn negative in the conversion, so it is
// refused first. A number written as 5.0 is not an integer here and is refused too.
std::int64_t integer(const Json& object, const char* key, const std::string& where) {
    const auto& value = member(object, key, where);
    if (value.is_number_integer() && (value.is_number_unsigned() ? value.get<std::uint64_t>() <= INT64_MAX : true))
        return value.get<std::int64_t>();
    undecodable(where + "\"" + key + "\" is not a 64-bit integer");
}

bool isLowerHexDigest(const std::string& digest) {
    if (digest.size() != 64) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The name is joined to a folder path, so it must stay a single component that cannot lead to
// another folder.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name != "." && name != "..";
}

} // namespace

DownloadModel DownloadModel::fromJson(std::string_view json) {
    // With exceptions turned off, a syntax error gives a discarded value, so it ends in the same
    // error type as a missing key.
    Json root = Json::parse(json, nullptr, false);
    if (root.is_discarded()) undecodable("it is not valid JSON");
    if (!root.is_object()) undecodable("it is not a JSON object");
    DownloadModel model;
    model.version = text(root, "version");
    model.source = text(root, "source");
    model.baseURL = text(root, "baseURL");
    const auto& files = member(root, "files", {});
    if (!files.is_array()) undecodable("\"files\" is not a list");
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Counted from 1 for people: a first entry without a name reads: file 1: "name" is
        // missing.
        const std::string where = "file " + std::to_string(i + 1) + ": ";
        if (!files[i].is_object()) undecodable(where + "it is not an object");
        model.files.push_back(
            File{text(files[i], "name", where), integer(files[i], "bytes", where), text(files[i], "sha256", where)});
    }
    // A null counts as absent, while an empty list is kept as present but empty; toJson keeps the
    // same difference.
    if (auto hosts = root.find("redirectHosts"); hosts != root.end() && !hosts->is_null()) {
        if (!hosts->is_array()) undecodable("\"redirectHosts\" is not a list");
        model.redirectHosts.emplace();
        for (const auto& host : *hosts) {
            if (!host.is_string()) undecodable("\"redirectHosts\" holds a value that is not a string");
            model.redirectHosts->push_back(host.get<std::string>());
        }
    }
    return model;
}

std::string DownloadModel::toJson() const {
    Json root = Json::object();
    root["version"] = version;
    root["source"] = source;
    root["baseURL"] = baseURL;
    root["files"] = Json::array();
    for (const auto& file : files)
        root["files"].push_back({{"name", file.name}, {"bytes", file.bytes}, {"sha256", file.sha256}});
    if (redirectHosts) root["redirectHosts"] = *redirectHosts;
    return root.dump();
}

void DownloadModel::validate(bool allowLoopback) const {
    auto refuse = [] { throw ModelDownloadFailure::invalidManifest(); };
    auto url = platform::net::Url::parse(baseURL);
    if (!url) refuse();
    static const std::set<std::string> loopbackHosts{"localhost", "127.0.0.1", "::1"};
    // The waiver lifts only the https rule; the rules below hold for a loopback host as well.
    const bool loopbackWaiver = allowLoopback && loopbackHosts.contains(url->host());
    // The scheme as written: "HTTPS:" is not accepted either.
    if (!loopbackWaiver && !baseURL.starts_with("https:")) refuse();
    if (!url->user().empty() || !url->password().empty() || url->query() || url->fragment()) refuse();
    if (files.empty()) refuse();
    // Two entries of one name would be written to the same staged file.
    std::set<std::string> names;
    for (const auto& file : files)
        if (!names.insert(file.name).second) refuse();
    // The version becomes part of the staging folder's name, so it may hold no slash and no ".."
    // anywhere; even "1..2" is refused.
    if (version.empty() || version.find('/') != std::string::npos || version.find("..") != std::string::npos) refuse();
    for (const auto& file : files)
        if (!isPlainFileName(file.name) || file.bytes < 1 || !isLowerHexDigest(file.sha256)) refuse();
}

bool DownloadModel::verify(const std::filesystem::path& path, const File& file, platform::files::FileSystem& files) {
    using platform::files::FileType;
    std::optional<platform::files::FileStatus> named;
    try {
        named = files.status(path, platform::files::FollowLinks::no);
    } catch (const platform::PlatformError&) {
        return false; // nothing that can be looked at is this file
    }
    if (!named || named->type != FileType::regular) return false;
    // Opened without following a link and sized on the open file, so the file checked is the
    // file read even if the name is swapped meanwhile. Non-blocking keeps a FIFO from blocking.
    std::unique_ptr<platform::files::File> opened;
    try {
        opened = files.open(path, {.noFollow = true, .nonBlocking = true});
    } catch (const platform::PlatformError& error) {
        // The item became a link or vanished after the status was taken, so it is simply not the
        // file. Other errors, such as a denied permission, go to the caller.
        if (error.code() == ELOOP || error.code() == ENOENT) return false;
        throw;
    }
    const auto status = opened->status();
    // The sign is tested before the cast, which would turn -1 into a huge unsigned size.
    if (status.type != FileType::regular || file.bytes < 0 || status.size != static_cast<std::uint64_t>(file.bytes))
        return false;

    platform::crypto::Sha256 digest;
    std::vector<std::byte> chunk(1 << 20);
    for (;;) {
        const auto count = opened->read(chunk);
        digest.update(platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(chunk.data()), count));
        // A read that does not fill the buffer is taken as the end. A file of exactly 1 MiB takes
        // a second read of 0 bytes, which leaves the digest unchanged.
        if (count < chunk.size()) break;
    }
    return platform::crypto::hexString(digest.finalize()) == file.sha256;
}

std::int64_t DownloadModel::totalBytes() const {
    std::int64_t total = 0;
    // Sizes of zero or less skip the overflow test, because INT64_MAX minus a negative size would
    // itself overflow.
    for (const auto& file : files) {
        // Saturates instead of overflowing on a manifest with absurd sizes.
        if (file.bytes > 0 && total > INT64_MAX - file.bytes) return INT64_MAX;
        total += file.bytes;
    }
    return total;
}

} // namespace parlix
