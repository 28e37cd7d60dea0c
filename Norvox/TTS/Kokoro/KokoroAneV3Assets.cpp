/*
 * Holds the groundwork for installing the model set: the table of pins in force, JSON decoding of
 * manifests and hub listings, path and address building, downloads, and content checks. Decoders
 * check shape and types only; whether bytes belong to an entry is decided by the two matches
 * functions. Requests go from fetch through remoteURL to validatePath, so a refused path fails
 * before the hub is asked. The one piece of shared mutable state is the pins override, which is
 * read and changed under its mutex.
 */
#include "Norvox/TTS/Kokoro/KokoroAneV3Assets.hpp"

#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "platform/core/Json.hpp"
#include "platform/crypto/Bytes.hpp"
#include "platform/crypto/Sha1.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/net/Url.hpp"

#include <mutex>
#include <utility>

namespace norvox::KokoroAneV3Assets {
namespace {

using platform::Json;

// The pins in force: the shipped table unless a ScopedPinsOverride is alive.
struct ActivePins {
    std::mutex lock;
    std::optional<Pins> overridden; // guarded by lock
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
ActivePins& activePins() {
    static ActivePins instance;
    return instance;
}

// Gives a reference into the given object, which must outlive it. A missing key makes at() throw,
// so callers never see a default value.
const Json& member(const Json& object, const char* key) {
    if (!object.is_object()) throw Json::type_error::create(302, "expected an object", &object);
    return object.at(key);
}

std::string requiredString(const Json& object, const char* key) { return member(object, key).get<std::string>(); }

// A size or count: a non-negative integer (a fraction, a sign or a text is refused).
std::uint64_t requiredSize(const Json& value) {
    // The parser stores 5 as unsigned, -1 as signed and 5.0 as floating point, so only the first
    // passes. The second test accepts a non-negative value that is held as a signed integer.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        throw Json::type_error::create(302, "expected a non-negative integer", &value);
    return value.get<std::uint64_t>();
}

// Only an absent key gives nothing; a key that is present with null or a wrong type throws.
std::optional<std::uint64_t> optionalSize(const Json& object, const char* key) {
    if (!object.contains(key)) return std::nullopt;
    return requiredSize(object.at(key));
}

std::optional<std::string> optionalString(const Json& object, const char* key) {
    if (!object.contains(key)) return std::nullopt;
    return object.at(key).get<std::string>();
}

File decodeFile(const Json& object) {
    return {requiredString(object, "path"), requiredSize(member(object, "bytes")), requiredString(object, "sha256")};
}

TreeFile decodeTreeFile(const Json& object) {
    TreeFile file{requiredString(object, "type"), requiredString(object, "path"), optionalSize(object, "size"),
                  optionalString(object, "oid"), std::nullopt};
    // Once "lfs" is present its "oid" is required, so a listing cannot name a large file without
    // its digest.
    if (object.contains("lfs")) file.lfs = TreeFile::LFS{requiredString(object.at("lfs"), "oid")};
    return file;
}

} // namespace

const Pins& publishedPins() {
    // Not entered yet: these identify the published asset set the product ships against.
    static const Pins pins{};
    return pins;
}

// Returns a copy made under the lock, so the caller's table stays whole even if an override starts
// or ends meanwhile. Two calls in one operation may therefore see different tables.
Pins pins() {
    auto& active = activePins();
    std::lock_guard guard(active.lock);
    return active.overridden.value_or(publishedPins());
}

ScopedPinsOverride::ScopedPinsOverride(Pins pins) {
    auto& active = activePins();
    std::lock_guard guard(active.lock);
    // Keeps the table that was in force, which is nothing for the outermost override. With A and
    // then B, B holds A; ending B brings A back, and ending A brings the shipped table back.
    // Ending A first would leave a stale table active.
    previous_ = std::exchange(active.overridden, std::move(pins));
}

ScopedPinsOverride::~ScopedPinsOverride() {
    auto& active = activePins();
    std::lock_guard guard(active.lock);
    active.overridden = std::move(previous_);
}

Manifest decodeManifest(std::string_view json) {
    const auto object = Json::parse(json);
    const auto& base = member(object, "base");
    Manifest manifest;
    const auto& version = member(object, "schema_version");
    // Integers of either sign pass, and the number is stored without being judged here.
    if (!version.is_number_integer())
        throw Json::type_error::create(302, "schema_version must be an integer", &version);
    manifest.schemaVersion = version.get<std::int64_t>();
    manifest.language = requiredString(object, "language");
    manifest.base = {requiredString(base, "repo_id"), requiredString(base, "revision"),
                     requiredString(base, "directory"), member(base, "models").get<std::vector<std::string>>()};
    const auto& files = member(object, "files");
    // Ranging over a JSON object would walk its values and over null would do nothing, so without
    // this check a malformed manifest could decode as one with no files.
    if (!files.is_array()) throw Json::type_error::create(302, "files must be an array", &files);
    for (const auto& file : files)
        manifest.files.push_back(decodeFile(file));
    return manifest;
}

std::vector<TreeFile> decodeTreeFiles(std::string_view json) {
    const auto array = Json::parse(json);
    if (!array.is_array()) throw Json::type_error::create(302, "a listing must be an array", &array);
    std::vector<TreeFile> files;
    files.reserve(array.size());
    for (const auto& entry : array)
        files.push_back(decodeTreeFile(entry));
    return files;
}

// The ordered JSON type keeps keys as inserted, where the library's default type sorts them.
// Absent fields are omitted rather than written as null, because decodeTreeFiles refuses null for
// them.
std::string encodeTreeFiles(const std::vector<TreeFile>& files) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& file : files) {
        // Keys in the order type, path, size, oid, lfs; absent ones left out.
        auto entry = nlohmann::ordered_json::object();
        entry["type"] = file.type;
        entry["path"] = file.path;
        if (file.size) entry["size"] = *file.size;
        if (file.oid) entry["oid"] = *file.oid;
        if (file.lfs) entry["lfs"] = {{"oid", file.lfs->oid}};
        array.push_back(std::move(entry));
    }
    return array.dump();
}

void validateVariant(KokoroAneVariant variant) {
    if (variant != KokoroAneVariant::english && variant != KokoroAneVariant::japanese &&
        variant != KokoroAneVariant::mandarin)
        throw KokoroAneError::inputProcessingFailed("ANE-v3 currently supports English, Japanese and Mandarin");
}

// Any variant other than the two named gives "en", so an unsupported one has to be turned away by
// validateVariant beforehand.
std::string languageCode(KokoroAneVariant variant) {
    switch (variant) {
    case KokoroAneVariant::mandarin: return "zh";
    case KokoroAneVariant::japanese: return "ja";
    default: return "en";
    }
}

std::string prefix(KokoroAneVariant variant) {
    return variant == KokoroAneVariant::english ? "ANE-v3" : "ANE-v3/" + languageCode(variant);
}

void validatePath(std::string_view path) {
    const auto unsafe = [&] { return KokoroAneError::downloadFailed("Unsafe asset path: " + std::string(path)); };
    // "?" and "#" would end the path part of the address, and "%" would start an escape that the
    // piece check below compares only as literal text.
    if (path.empty() || path.front() == '/' || path.find_first_of("\\?#%") != std::string_view::npos) throw unsafe();
    std::size_t start = 0;
    while (true) {
        // With no further slash, find gives npos and the minimum turns it into the end of the
        // path. For "a/" the second round has start 2 and end 2, so the empty piece is refused;
        // "a//b" fails the same way.
        const auto end = std::min(path.find('/', start), path.size());
        const auto piece = path.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..") throw unsafe();
        if (end == path.size()) return;
        start = end + 1;
    }
}

std::string remoteURL(const ModelHub& hub, std::string_view path, std::string_view revision) {
    validatePath(path);
    return hub.registry().baseURL() + "/" + std::string(repository) + "/resolve/" + std::string(revision) + "/" +
           std::string(path);
}

std::vector<std::uint8_t> fetch(const ModelHub& hub, std::string_view path, std::string_view revision,
                                const platform::CancellationToken& token) {
    const auto address = remoteURL(hub, path, revision);
    const auto url = platform::net::Url::parse(address);
    if (!url) throw KokoroAneError::downloadFailed("Invalid asset URL");
    return hub.fetchBytes(*url, "Kokoro ANE-v3 " + std::string(path), 4, 1.0, token);
}

std::string sha256Hex(std::span<const std::byte> bytes) {
    const auto digest = platform::crypto::Sha256::hash(
        platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return platform::crypto::hexString(digest);
}

// The size comparison comes first and spares hashing a file of the wrong length. The digest is
// compared as text, so an upper-case pin never matches.
bool matches(std::span<const std::byte> bytes, const File& file) {
    return bytes.size() == file.bytes && sha256Hex(bytes) == file.sha256;
}

// An entry without a size, or without both digests, never matches. A large file must be compared
// with its "lfs" digest, since git's own id for it covers the small pointer text and not the
// content.
bool matches(std::span<const std::byte> bytes, const TreeFile& file) {
    if (!file.size || *file.size != bytes.size()) return false;
    if (file.lfs) return sha256Hex(bytes) == file.lfs->oid;
    if (!file.oid) return false;
    // Git hashes a blob as "blob ", the decimal size and a zero byte, followed by the content; 5
    // bytes give the header "blob 5" plus the zero. The zero is appended separately because it
    // would end a string literal.
    std::string header = "blob " + std::to_string(bytes.size());
    header.push_back('\0');
    platform::crypto::Sha1 sha1;
    sha1.update(header);
    sha1.update(platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return platform::crypto::hexString(sha1.finalize()) == *file.oid;
}

} // namespace norvox::KokoroAneV3Assets
