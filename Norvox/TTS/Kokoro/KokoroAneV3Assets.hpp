#pragma once

#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneVariant.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/Files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Installs one language of the Kokoro "ANE-v3" model set as a verified folder: the language's
// manifest by its pinned SHA-256, every file it lists by size and SHA-256, the shared base
// packages by the hub's content ids, the English vocabulary by its pin and voices by size and
// finiteness; "manifest.json" is written last. Every call reads and hashes every installed file
// again (memory-mapped) and replaces what does not match; nothing is deleted.
// Stateless: calls may run at once (atomic writes make each file old or complete). Every call
// works in the hub it is given: its registry forms the addresses, its session and offline switch
// carry the requests and its file system takes the writes. The pins come from the active table
// (see ScopedPinsOverride).
namespace norvox::KokoroAneV3Assets {

inline constexpr std::string_view repository = "Norvale/kokoro-82m-coreml";

// The identities of one published state of the repository. Empty until entered from the
// published asset set: with an empty manifest digest every install fails with "Invalid pinned
// v3 manifest checksum" before any request.
struct Pins {
    std::string v3Revision;              // commit of the v3 manifests and their files (40 hex)
    std::string baseRevision;            // commit of the base packages, English vocabulary and voices (40 hex)
    std::string englishManifestSha256;   // lower-case hex
    std::string mandarinManifestSha256;  // lower-case hex
    std::string japaneseManifestSha256;  // lower-case hex
    std::uint64_t englishVocabBytes = 0; // size of "ANE/vocab.json" (bytes)
    std::string englishVocabSha256;      // lower-case hex
};

// The shipped table (see above: not yet entered).
const Pins& publishedPins();
// The table in force: the innermost live override, else the shipped one.
Pins pins();

// Replaces the pins for its lifetime (tests install the digests of the repository they build).
// Overrides nest; each must end on the thread that made it, innermost first.
class ScopedPinsOverride {
public:
    explicit ScopedPinsOverride(Pins pins);
    ~ScopedPinsOverride();
    ScopedPinsOverride(const ScopedPinsOverride&) = delete;
    ScopedPinsOverride& operator=(const ScopedPinsOverride&) = delete;

private:
    std::optional<Pins> previous_;
};

// One file of a manifest: its path below the language's remote folder and root, size and digest.
struct File {
    std::string path;
    std::uint64_t bytes = 0; // exact size
    std::string sha256;      // lower-case hex
};

struct Manifest {
    struct Base {
        std::string repoId;
        std::string revision;
        std::string directory;           // "ANE" or "ANE-zh"
        std::vector<std::string> models; // base model names
    };
    std::int64_t schemaVersion = 0;
    std::string language;
    Base base;
    std::vector<File> files;
};

// One entry of the hub's tree listing.
struct TreeFile {
    struct LFS {
        std::string oid; // SHA-256 of the content, lower-case hex
    };
    std::string type; // "file" or a folder kind
    std::string path; // from the repository root
    std::optional<std::uint64_t> size;
    std::optional<std::string> oid; // git blob SHA-1, lower-case hex
    std::optional<LFS> lfs;
};

// Decoders of the JSON forms; every key named above is required (optional ones may be absent
// but must have their type), other keys are ignored. Throw the JSON library's errors.
Manifest decodeManifest(std::string_view json);
std::vector<TreeFile> decodeTreeFiles(std::string_view json);
std::string encodeTreeFiles(const std::vector<TreeFile>& files);

// Throws KokoroAneError::inputProcessingFailed unless English, Japanese or Mandarin.
void validateVariant(KokoroAneVariant variant);
// The remote folder: "ANE-v3", "ANE-v3/zh", "ANE-v3/ja".
std::string prefix(KokoroAneVariant variant);
// "en", "zh", "ja".
std::string languageCode(KokoroAneVariant variant);
// Throws KokoroAneError::downloadFailed("Unsafe asset path: " + path) for an empty path, a
// leading "/", any of "\", "?", "#", "%", or an empty, "." or ".." piece between slashes.
void validatePath(std::string_view path);
// The hub's registry base + "/Norvale/kokoro-82m-coreml/resolve/" + revision + "/" + path: the id
// and revision verbatim, no override.
std::string remoteURL(const ModelHub& hub, std::string_view path, std::string_view revision);
// The bytes of `path` at `revision` through the hub's fetchBytes (4 attempts, 1 s first backoff).
std::vector<std::uint8_t> fetch(const ModelHub& hub, std::string_view path, std::string_view revision,
                                const platform::CancellationToken& token = platform::CancellationToken::none());
// The lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(std::span<const std::byte> bytes);
// Size first, then the exact lower-case hex SHA-256.
bool matches(std::span<const std::byte> bytes, const File& file);
// Size, then the large-file SHA-256 when listed, else the git blob SHA-1.
bool matches(std::span<const std::byte> bytes, const TreeFile& file);

// The file at `path` mapped into memory, or nothing when it cannot be read.
std::optional<platform::files::MappedFile> readInstalled(const std::filesystem::path& path);
// Writes `bytes` atomically to `path` through `files`, creating its parent folders.
void install(platform::files::FileSystem& files, const std::filesystem::path& path,
             std::span<const std::uint8_t> bytes);

// models folder + "kokoro-82m-coreml/ANE-v3/" + v3Revision + "/" + language code.
std::filesystem::path cacheDirectory(const ModelHub& hub, KokoroAneVariant variant,
                                     const std::optional<std::filesystem::path>& directory);
// The manifest's files to install, in manifest order; throws for an unsupported schema, an
// unsafe path or an incomplete selection.
std::vector<File> selectedFiles(const Manifest& manifest);
// Installs and verifies the language root; gives it. Cancellation is checked before each file.
std::filesystem::path ensure(const ModelHub& hub, KokoroAneVariant variant,
                             const std::optional<std::filesystem::path>& directory,
                             const platform::CancellationToken& token = platform::CancellationToken::none());

// The verified base package listing, from root/"base-index-v3.json" or the hub; written back.
std::vector<TreeFile> baseIndex(const ModelHub& hub, const Manifest& manifest, const std::filesystem::path& root,
                                const platform::CancellationToken& token = platform::CancellationToken::none());
// Verifies each listed base file under root/"base", downloading what does not match.
void placeBaseFiles(const ModelHub& hub, const Manifest& manifest, const std::vector<TreeFile>& files,
                    const std::filesystem::path& root,
                    const platform::CancellationToken& token = platform::CancellationToken::none());

// Throws KokoroAneError::invalidVoicePack for a language without v3 voices or a name that is not
// one of the language's prefixes followed by "a"-"z", "0"-"9" and "_".
void validateVoice(std::string_view name, KokoroAneVariant variant);
// A verified voice file of the root ("<name>.bin", then "voices/<name>.bin"), else downloaded
// to "voices/<name>.bin".
std::filesystem::path ensureVoice(const ModelHub& hub, std::string_view name, KokoroAneVariant variant,
                                  const std::filesystem::path& root,
                                  const platform::CancellationToken& token = platform::CancellationToken::none());
// The raw voice bytes of an English JSON voice (rows "1" ... "510" of 256 finite numbers).
std::vector<std::byte> decodeEnglishVoice(std::string_view json);
// Exactly 522,240 bytes without an infinite or NaN value.
bool isValidVoice(std::span<const std::byte> bytes);

} // namespace norvox::KokoroAneV3Assets
