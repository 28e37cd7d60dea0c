/*
 * Brings the v3 model folder of one language up to date and returns its path. ensure starts from a
 * manifest whose digest must equal the pinned one, and that manifest then says which files are
 * needed and what each must match. Local files that match are kept; the others are downloaded and
 * checked in memory before they are installed. The base packages, the English vocabulary and the
 * default voice follow. manifest.json is written last, so a failed step throws before it, and the
 * next call reuses the files already in place.
 */
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Assets.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace norvox::KokoroAneV3Assets {
namespace {

// The names as the manifest must give them; "KokoroProsody" and "KokoroTail" get their "_v2" only
// when the package paths are built.
constexpr std::array<std::string_view, 7> originalBaseModels = {"KokoroAlbert",  "KokoroPostAlbert", "KokoroAlignment",
                                                                "KokoroProsody", "KokoroNoise_v2",   "KokoroVocoder",
                                                                "KokoroTail"};
// selectedFiles looks for the manifest of each package, such as
// "fast/KokoroAlbert_32.mlpackage/Manifest.json".
constexpr std::array<std::string_view, 5> requiredPackages = {
    "fast/KokoroAlbert_32", "fast/KokoroAlbert_64", "fast/KokoroSourceGenerator", "decoder/KokoroDecoderPre_120",
    "decoder/KokoroDecoderPre_200"};
constexpr std::string_view nativeSourceFile = "fast/native-source.json";

std::string baseDirectory(KokoroAneVariant variant) { return variant == KokoroAneVariant::mandarin ? "ANE-zh" : "ANE"; }

// Any variant but mandarin and japanese gets the English digest, so ensure calls validateVariant
// before it comes here.
const std::string& manifestDigest(const Pins& pins, KokoroAneVariant variant) {
    switch (variant) {
    case KokoroAneVariant::mandarin: return pins.mandarinManifestSha256;
    case KokoroAneVariant::japanese: return pins.japaneseManifestSha256;
    default: return pins.englishManifestSha256;
    }
}

// A view of the same memory without a copy, so the source bytes must outlive it.
std::span<const std::uint8_t> unsignedBytes(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The bytes are copied because the mapping ends with this function. A file that cannot be read
// gives an empty list, so callers check it like any other content and need no separate case.
std::vector<std::uint8_t> readOrEmpty(const std::filesystem::path& path) {
    const auto mapped = readInstalled(path);
    if (!mapped) return {};
    const auto bytes = unsignedBytes(mapped->bytes());
    return {bytes.begin(), bytes.end()};
}

// The manifest bytes whose digest is the language's pin: the cached copy, else a download.
std::vector<std::uint8_t> pinnedManifest(const ModelHub& hub, KokoroAneVariant variant, const Pins& pins,
                                         const std::filesystem::path& root, const platform::CancellationToken& token) {
    const auto& digest = manifestDigest(pins, variant);
    auto cached = readOrEmpty(root / "manifest.json");
    // The cached copy is hashed on each call, so a file that has changed on disk is downloaded
    // again instead of being used.
    if (sha256Hex(std::as_bytes(std::span(cached))) == digest) return cached;
    auto downloaded = fetch(hub, prefix(variant) + "/manifest.json", pins.v3Revision, token);
    if (sha256Hex(std::as_bytes(std::span(downloaded))) != digest)
        throw KokoroAneError::downloadFailed("Invalid pinned v3 manifest checksum");
    // Returned without being stored: ensure writes it once everything else is in place.
    return downloaded;
}

// Ties the manifest to the requested variant and the pinned base revision. The models are compared
// as sets, so their order and repeats do not matter, but one missing or additional name is
// refused.
void checkDependencies(const Manifest& manifest, KokoroAneVariant variant, const Pins& pins) {
    const std::set<std::string> models(manifest.base.models.begin(), manifest.base.models.end());
    const std::set<std::string> expected(originalBaseModels.begin(), originalBaseModels.end());
    if (manifest.language != languageCode(variant) || manifest.base.repoId != repository ||
        manifest.base.revision != pins.baseRevision || manifest.base.directory != baseDirectory(variant) ||
        models != expected)
        throw KokoroAneError::downloadFailed("Unexpected v3 checkpoint dependencies");
}

bool isSelected(const std::string& path) {
    if ((path.starts_with("fast/") || path.starts_with("decoder/")) && path.find(".mlpackage/") != std::string::npos)
        return true;
    if (path == nativeSourceFile || path == "vocab.json") return true;
    // Takes .bin files at the top level only: "a.bin" is selected, "voices/a.bin" is not because
    // of its slash.
    return path.find('/') == std::string::npos && path.ends_with(".bin");
}

void ensureEnglishVocab(const ModelHub& hub, const Pins& pins, const std::filesystem::path& root,
                        const platform::CancellationToken& token) {
    const auto local = readOrEmpty(root / "vocab.json");
    // The size is compared first, so a file of another length is not hashed.
    if (local.size() == pins.englishVocabBytes && sha256Hex(std::as_bytes(std::span(local))) == pins.englishVocabSha256)
        return;
    // Taken from the base revision, not from the v3 revision that the manifest's own files use.
    const auto downloaded = fetch(hub, "ANE/vocab.json", pins.baseRevision, token);
    if (downloaded.size() != pins.englishVocabBytes ||
        sha256Hex(std::as_bytes(std::span(downloaded))) != pins.englishVocabSha256)
        throw KokoroAneError::downloadFailed("Invalid English vocab checksum");
    install(hub.fileSystem(), root / "vocab.json", downloaded);
}

} // namespace

// Turns a failed mapping into nullopt, so callers treat a missing file like one with the wrong
// content and download it.
std::optional<platform::files::MappedFile> readInstalled(const std::filesystem::path& path) {
    try {
        return platform::files::MappedFile(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void install(platform::files::FileSystem& files, const std::filesystem::path& path,
             std::span<const std::uint8_t> bytes) {
    // Package files lie several folders deep, so the parent folders are made before the write.
    platform::files::createDirectories(files, path.parent_path());
    platform::files::writeAtomically(files, path, std::as_bytes(bytes));
}

std::filesystem::path cacheDirectory(const ModelHub& hub, KokoroAneVariant variant,
                                     const std::optional<std::filesystem::path>& directory) {
    // Revision and language are both part of the path, so a new pinned revision starts a folder of
    // its own and languages do not overwrite each other's files.
    return KokoroAneResourceDownloader::modelsFolder(hub, directory) / "kokoro-82m-coreml" / "ANE-v3" /
           pins().v3Revision / languageCode(variant);
}

std::vector<File> selectedFiles(const Manifest& manifest) {
    if (manifest.schemaVersion != 1) throw KokoroAneError::downloadFailed("Unsupported v3 manifest");
    // Covers the files that are not selected as well: one bad path refuses the whole manifest.
    for (const auto& file : manifest.files)
        validatePath(file.path);
    std::vector<File> selected;
    std::set<std::string> paths;
    bool distinct = true;
    for (const auto& file : manifest.files) {
        if (!isSelected(file.path)) continue;
        // The insert has to stand first: with the operands swapped, the first duplicate would stop
        // all later paths from entering the set, and the completeness test below would miss them.
        distinct = paths.insert(file.path).second && distinct;
        selected.push_back(file);
    }
    // Only the native source file and the five package manifests are demanded here; a manifest
    // without vocab.json or top-level .bin files still passes.
    const bool complete = paths.contains(std::string(nativeSourceFile)) &&
                          std::all_of(requiredPackages.begin(), requiredPackages.end(), [&](std::string_view name) {
                              return paths.contains(std::string(name) + ".mlpackage/Manifest.json");
                          });
    if (!distinct || !complete) throw KokoroAneError::downloadFailed("Incomplete v3 manifest");
    return selected;
}

std::filesystem::path ensure(const ModelHub& hub, KokoroAneVariant variant,
                             const std::optional<std::filesystem::path>& directory,
                             const platform::CancellationToken& token) {
    validateVariant(variant);
    const auto pinned = pins();
    // Without a pinned digest no manifest can be trusted: refuse before any folder or request.
    if (manifestDigest(pinned, variant).empty())
        throw KokoroAneError::downloadFailed("Invalid pinned v3 manifest checksum");
    auto& files = hub.fileSystem();
    auto root = cacheDirectory(hub, variant, directory);
    platform::files::createDirectories(files, root);

    const auto manifestBytes = pinnedManifest(hub, variant, pinned, root, token);
    const auto manifest =
        decodeManifest(std::string_view(reinterpret_cast<const char*>(manifestBytes.data()), manifestBytes.size()));
    checkDependencies(manifest, variant, pinned);
    // selectedFiles has validated the paths, so they can be joined to the root below. It also
    // throws for an incomplete manifest before the first file is fetched.
    for (const auto& file : selectedFiles(manifest)) {
        token.throwIfCancelled();
        const auto local = root / file.path;
        // The mapping lives only as long as this if statement, so it is closed before install
        // replaces the file.
        if (const auto mapped = readInstalled(local); mapped && matches(mapped->bytes(), file)) continue;
        // The remote path carries the language prefix, the local one does not, because the root
        // already belongs to one language.
        const auto downloaded = fetch(hub, prefix(variant) + "/" + file.path, pinned.v3Revision, token);
        if (!matches(std::as_bytes(std::span(downloaded)), file))
            throw KokoroAneError::downloadFailed("Checksum mismatch: " + file.path);
        install(files, local, downloaded);
    }
    // baseIndex runs as an argument, so the whole list is checked for completeness before the
    // first base file is fetched.
    placeBaseFiles(hub, manifest, baseIndex(hub, manifest, root, token), root, token);
    if (variant == KokoroAneVariant::english) ensureEnglishVocab(hub, pinned, root, token);
    ensureVoice(hub, defaultVoice(variant), variant, root, token);
    // These are the bytes that passed the digest check, written again even when they came from the
    // cached copy.
    install(files, root / "manifest.json", manifestBytes);
    return root;
}

} // namespace norvox::KokoroAneV3Assets
