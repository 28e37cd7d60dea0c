/*
 * Fills the local cache from the PocketTTS model repository in two ways: whole folders go through
 * the hub's subdirectory download, single small files through ensureSideFile. The ensure functions
 * look on disk first and use the network for what is missing or, with a pack's own encoder,
 * incomplete. The local tree below repositoryDirectory mirrors the repository, so one relative
 * path serves as both the source and the target. ensureModels returns the language folder that
 * ensureVoice takes as its input. Nothing but the logger is held in memory between calls, so the
 * files on disk are the record of what has been fetched.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"

#include "Norvox/Foundation/AssetDownloader.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelCache.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "platform/core/Files.hpp"
#include "platform/net/Url.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace norvox::PocketTtsResourceDownloader {
namespace {

// Built on first use; the language makes the initialisation of a local static thread-safe, so
// concurrent first calls share one instance.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

// The non-empty components of a "/"-separated path.
std::vector<std::string_view> components(std::string_view path) {
    // The parts are views into `path`, so its characters must outlive the result.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // For "a//b/" the passes give "a", an empty piece, "b" and a last empty piece at start 5, the
    // size; the result is {"a", "b"}. An empty path gives no parts.
    while (start <= path.size()) {
        // Without a further "/" find() returns npos. Clamping it to the size ends the last piece
        // there and moves `start` to size + 1, which stops the loop; npos + 1 would wrap to 0 and
        // start over.
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// One small file fetched alone into the cache when it is missing.
struct SideFile {
    std::filesystem::path local;                      // where it lies in the cache
    std::optional<std::filesystem::path> folder;      // created first, with its parents, when set
    std::string repoPath;                             // its path in the repository
    std::string description;                          // names it in fetch logs and errors
    std::optional<std::string> startLine;             // logged at info before the fetch
    std::function<std::string(std::size_t)> doneLine; // logged at info with the byte count
};

// Fetches `file` unless it exists, writing it only after a 2xx answer and atomically, so an
// interrupted fetch leaves nothing behind. While the hub is offline a missing file is
// DownloadError::networkDisabled, without traffic. Every failure is thrown.
void ensureSideFile(const SideFile& file, const ModelHub& hub, const platform::CancellationToken& token) {
    // The existence test comes before the offline test, so a cached file is still served while the
    // hub is offline. The offline test in turn precedes the folder creation, so a refused fetch
    // leaves no new folder either.
    auto& files = hub.fileSystem();
    if (platform::files::exists(files, file.local)) return;
    // The offline switch promises no traffic: refuse as the hub does, before any request.
    if (hub.isOffline()) throw DownloadError::networkDisabled(file.description);
    if (file.folder) platform::files::createDirectories(files, *file.folder);
    // The path is percent-encoded for the URL only; the local file keeps its plain name. Files are
    // taken from the "main" revision.
    const auto url = hub.registry().resolveModel(remotePath(Repo::pocketTts),
                                                 platform::net::percentEncodePath(file.repoPath), "main");
    if (file.startLine) logger().info(*file.startLine);
    // A failed or cancelled fetch throws here, before the write, so `local` stays absent and the
    // next call tries again.
    const auto bytes = AssetDownloader::fetchData(url, file.description, hub.httpSession(), logger(), token);
    // Mere existence counts as complete in the test above, so a half-written file would be
    // accepted by every later call. The atomic write prevents that.
    platform::files::writeAtomically(files, file.local, std::as_bytes(std::span(bytes)));
    logger().info(file.doneLine(bytes.size()));
}

// Tests only that each name exists in `folder`, not what it contains, and stops at the first one
// missing. An empty set counts as present.
bool isPresent(platform::files::FileSystem& files, const std::filesystem::path& folder,
               const std::set<std::string>& names) {
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& name) { return platform::files::exists(files, folder / name); });
}

// Removes the flow-LM bundle of the precision not kept; failures are logged, never thrown.
void removeUnusedFlowlmVariant(platform::files::FileSystem& files, const std::filesystem::path& languageRoot,
                               PocketTtsPrecision keeping) {
    // Picks the opposite of the precision kept: keeping int8 names the fp16 bundle, keeping
    // anything else names the int8 one.
    const std::string name(ModelNames::PocketTTS::flowlmStepFileFor(
        keeping == PocketTtsPrecision::int8 ? PocketTtsPrecision::fp16 : PocketTtsPrecision::int8));
    const auto path = languageRoot / name;
    // A bundle that cannot be deleted does not make the kept one unusable, so an error here must
    // not fail the caller's otherwise finished pack.
    try {
        if (!platform::files::exists(files, path)) return;
        platform::files::removeAll(files, path);
        logger().info("Removed unused PocketTTS variant on disk: " + name);
    } catch (const std::exception& error) {
        logger().warning("Failed to remove unused PocketTTS variant " + name + ": " + error.what());
    }
}

void ensureBosBeforeVoice(const std::string& pack, const std::string& packFolder,
                          const std::filesystem::path& languageRoot, const ModelHub& hub,
                          const platform::CancellationToken& token) {
    // Unlike the two helpers below, this one lets failures through; ensureModels catches them and
    // logs what will not work without the file.
    ensureSideFile(
        {.local = languageRoot / "constants_bin" / "bos_before_voice.bin",
         .folder = languageRoot / "constants_bin",
         .repoPath = packFolder + "/constants_bin/bos_before_voice.bin",
         .description = "bos_before_voice.bin (" + pack + ")",
         .startLine = "Backfilling bos_before_voice.bin for cached " + pack + " pack...",
         .doneLine =
             [](std::size_t bytes) { return "Wrote bos_before_voice.bin (" + std::to_string(bytes) + " bytes)"; }},
        hub, token);
}

// Never throws: a pack without the weight clones unprojected or not at all.
void ensureSpeakerProjWeight(const std::string& pack, const std::string& packFolder,
                             const std::filesystem::path& languageRoot, const ModelHub& hub,
                             const platform::CancellationToken& token) {
    // The failure is logged at debug level because a pack may have no such file in the repository,
    // and the attempt is repeated on later calls while the file is absent.
    try {
        ensureSideFile({.local = languageRoot / "constants_bin" / "speaker_proj_weight.bin",
                        .folder = languageRoot / "constants_bin",
                        .repoPath = packFolder + "/constants_bin/speaker_proj_weight.bin",
                        .description = "speaker_proj_weight.bin (" + pack + ")",
                        .startLine = std::nullopt,
                        .doneLine =
                            [&](std::size_t bytes) {
                                // Capturing `pack` by reference is enough: ensureSideFile calls
                                // the function before it returns and does not keep it.
                                return "Backfilled speaker_proj_weight.bin for " + pack + " (" + std::to_string(bytes) +
                                       " bytes)";
                            }},
                       hub, token);
    } catch (const std::exception& error) {
        logger().debug("No speaker_proj_weight.bin for " + pack + " (" + error.what() +
                       "); voice cloning there is unaffected or unsupported.");
    }
}

// Never throws: without the matrix only non-English live cloning loses its reprojection.
void tryEnsureEncoderRecoverPinv(const std::filesystem::path& repoDir, const ModelHub& hub,
                                 const platform::CancellationToken& token) {
    try {
        // The matrix lies at the root of the repository folder, not in a language folder, so one
        // fetched copy serves every pack that needs it.
        ensureSideFile({.local = repoDir / "encoder_recover_pinv.bin",
                        .folder = repoDir,
                        .repoPath = "encoder_recover_pinv.bin",
                        .description = "encoder_recover_pinv.bin",
                        .startLine = "Fetching encoder_recover_pinv.bin (voice-clone reprojection)...",
                        .doneLine =
                            [](std::size_t bytes) {
                                return "Wrote encoder_recover_pinv.bin (" + std::to_string(bytes) + " bytes)";
                            }},
                       hub, token);
    } catch (const std::exception& error) {
        logger().warning(std::string("Failed to fetch encoder_recover_pinv.bin: ") + error.what() +
                         ". Non-English live voice cloning will not re-project correctly until it is available; "
                         "other paths are unaffected.");
    }
}

// One hub download of the repository folder `subdirectory` into `repoDir`, all of it.
void downloadFolder(const std::string& subdirectory, const std::filesystem::path& repoDir, const ModelHub& hub,
                    const platform::CancellationToken& token) {
    // No skip rule is set, unlike in ensureModels: the callers name a single bundle and need every
    // file in it.
    SubdirectoryDownloadOptions options;
    options.cancellation = token;
    options.hub = &hub;
    ModelHub::downloadSubdirectory(Repo::pocketTts, subdirectory, repoDir, options);
}

// Stricter than an existence test: ModelCache reports which of the given paths are incomplete, and
// with one path given an empty answer means that path is complete. This lets packMimiEncoder
// notice a bundle folder whose download broke off.
bool isComplete(platform::files::FileSystem& files, const std::filesystem::path& repoDir, const std::string& path) {
    return ModelCache(files).incompleteFiles(repoDir, {path}).empty();
}

// The pack's own encoder: downloaded when incomplete, cleared and downloaded once more when still
// incomplete after that; nothing when it cannot be had. Failures are thrown.
std::optional<std::filesystem::path> packMimiEncoder(const std::string& pack, const std::string& path,
                                                     const std::filesystem::path& repoDir, const ModelHub& hub,
                                                     const platform::CancellationToken& token) {
    // There are up to three completeness checks: on the cached bundle, after a first download that
    // may resume it, and after a second one into a cleared folder. A bundle that was cut short
    // thus costs one resumed download, and a full one only if resuming did not repair it.
    auto& files = hub.fileSystem();
    const auto target = repoDir / path;
    if (isComplete(files, repoDir, path)) return target;
    platform::files::createDirectories(files, repoDir);
    logger().info("Downloading per-language Mimi encoder for " + pack + " voice cloning...");
    downloadFolder(path, repoDir, hub, token);
    if (isComplete(files, repoDir, path)) return target;
    logger().warning("Per-language Mimi encoder bundle for " + pack +
                     " is corrupt after resume; clearing and re-downloading once...");
    // Clearing first lets the retry start afresh instead of building on the files the first pass
    // left behind. Only the bundle is removed; the rest of the pack stays.
    try {
        platform::files::removeAll(files, target);
    } catch (const std::exception&) {
        // The second download overwrites what the removal left.
    }
    downloadFolder(path, repoDir, hub, token);
    if (isComplete(files, repoDir, path)) return target;
    logger().warning("Per-language Mimi encoder unavailable or incomplete for " + pack +
                     "; falling back to the shared encoder + reprojection (#793).");
    // An empty result means both downloads ran without an error and the bundle is still
    // incomplete. ensurePackMimiEncoder turns other errors, except cancellation, into the same
    // result.
    return std::nullopt;
}

} // namespace

// The rules run in order and the first match skips the file. With only "a.mlmodelc" required,
// "p/a.mlmodelc/w.bin" is fetched, while "p/b.mlmodelc/w.bin" and "p/a.mlpackage/w.bin" are
// skipped.
bool shouldSkipAsset(std::string_view path, const std::set<std::string>& required) {
    const auto parts = components(path);
    const std::string_view last = parts.empty() ? std::string_view{} : parts.back();
    if (last == ".DS_Store" || last == "verify.wav") return true;
    // The first test catches a path that ends at the package itself, the second a file inside one.
    if (last.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string_view::npos) return true;
    for (const auto part : parts) {
        // The outermost bundle decides for everything below it, hence the break: a bundle nested
        // in a required one is not looked up by its own name.
        if (part.ends_with(".mlmodelc")) {
            if (!required.contains(std::string(part))) return true;
            break;
        }
    }
    for (const auto part : parts) {
        // Whole components are compared, so "constants_bin" does not match. The check also applies
        // inside required bundles, because the loop above only breaks and does not return.
        if (part == "constants") return true;
    }
    return false;
}

PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language,
                               const std::filesystem::path& languageRoot, const ModelHub& hub,
                               const platform::CancellationToken& token) {
    auto& files = hub.fileSystem();
    // The local file, the repository path and the log lines all use this reduced name, so two
    // spellings that reduce to the same name share one cached file. An empty result must stop
    // here, or the file would be called just ".safetensors".
    const std::string name = PocketTtsConstantsLoader::keptVoiceName(voice);
    if (name.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
    const std::string pack(rawValue(language));
    const std::string fileName = name + ".safetensors";
    // No folder is requested, since the voice goes into the constants_bin folder of a language
    // pack that is expected to be in place already.
    ensureSideFile(
        {.local = languageRoot / "constants_bin" / fileName,
         .folder = std::nullopt,
         .repoPath = repoSubdirectory(language) + "/constants_bin/" + fileName,
         .description = name + " voice prompt (" + pack + ")",
         .startLine = "Downloading voice '" + name + "' for " + pack + " from HuggingFace (" + fileName + ")...",
         .doneLine =
             [&](std::size_t bytes) {
                 // Integer division rounds down: 2047 bytes are logged as 1 KB and anything below
                 // 1024 as 0 KB.
                 return "Downloaded voice '" + name + "' (" + std::to_string(bytes / 1024) + " KB)";
             }},
        hub, token);
    // Runs for cached and freshly fetched files alike, so a file that cannot be loaded raises its
    // error on either path.
    return PocketTtsConstantsLoader::loadVoice(files, voice, languageRoot);
}

std::filesystem::path repositoryDirectory(platform::files::FileSystem& files,
                                          const std::optional<std::filesystem::path>& directory) {
    // The default cache root is made only when no directory is given. A given "/x" yields
    // "/x/Models/pocket-tts", and nothing is created on disk for it here.
    return (directory ? *directory : TtsCacheDirectory::ensure(files)) / "Models" / "pocket-tts";
}

std::filesystem::path ensureModels(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   const ProgressHandler& progressHandler, const ModelHub& hub,
                                   const platform::CancellationToken& token) {
    auto& files = hub.fileSystem();
    const auto repoDir = repositoryDirectory(hub.fileSystem(), directory);
    const std::string pack(rawValue(language));
    const std::string subdirectory = repoSubdirectory(language);
    auto languageRoot = repoDir / subdirectory;
    // The same set drives the presence test and the download filter, so a bundle the test asks for
    // is never one the filter leaves out as not required.
    const auto required = ModelNames::PocketTTS::requiredModels(precision, placement);
    const std::string label = pack + " (" + std::string(caseName(precision)) + ")";
    const bool twentyFourLayers = transformerLayers(language) == 24;

    // In a cached pack only the models were checked, so the side files are looked up one by one;
    // each costs only an existence test once it is there. None of their failures stops the pack
    // from being returned.
    if (isPresent(files, languageRoot, required)) {
        logger().info("PocketTTS " + label + " models found in cache");
        removeUnusedFlowlmVariant(files, languageRoot, precision);
        try {
            ensureBosBeforeVoice(pack, subdirectory, languageRoot, hub, token);
        } catch (const std::exception& error) {
            logger().warning("Failed to backfill bos_before_voice.bin for " + pack + ": " + error.what() +
                             ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot "
                             "voices are unaffected.");
        }
        if (twentyFourLayers) {
            ensureSpeakerProjWeight(pack, subdirectory, languageRoot, hub, token);
            tryEnsureEncoderRecoverPinv(repoDir, hub, token);
        }
        return languageRoot;
    }

    logger().info("Downloading PocketTTS " + label + " language pack from HuggingFace (" + subdirectory + ")...");
    SubdirectoryDownloadOptions options;
    options.progressHandler = progressHandler;
    // Capturing `required` by reference is fine because the set lives until this function returns,
    // after the download call has ended.
    options.shouldSkip = [&required](const std::string& path) { return shouldSkipAsset(path, required); };
    options.cancellation = token;
    options.hub = &hub;
    ModelHub::downloadSubdirectory(Repo::pocketTts, subdirectory, repoDir, options);
    // Done only after the download returned: if that throws, the other precision's bundle is still
    // on disk.
    removeUnusedFlowlmVariant(files, languageRoot, precision);
    const auto state = languageRoot / "pocket_state.mlmodelc";
    // Checked after the download, because the bundle may be absent from the repository even when
    // the download succeeds. The files already fetched stay, so the bundle can be added at the
    // path named in the message.
    if (placement == PocketTtsModelPlacement::aneState && !platform::files::exists(files, state)) {
        throw PocketTTSError::modelNotFound(
            "pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. "
            "Install the Trial 23 multifunction artifact (the flow-LM multifunction conversion script, "
            "pocket_flowlm_mf_state.mlmodelc) at " +
            state.string() + ".");
    }
    // Only the matrix is fetched separately here. It lies outside the language folder, whereas the
    // constants_bin files belong to the folder just downloaded.
    if (twentyFourLayers) tryEnsureEncoderRecoverPinv(repoDir, hub, token);
    return languageRoot;
}

std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory, const ModelHub& hub,
                                        const platform::CancellationToken& token) {
    auto& files = hub.fileSystem();
    const auto repoDir = repositoryDirectory(hub.fileSystem(), directory);
    auto target = repoDir / "mimi_encoderv2.mlmodelc";
    if (platform::files::exists(files, target)) {
        logger().info("Mimi encoder found in cache");
        return target;
    }
    platform::files::createDirectories(files, repoDir);
    logger().info("Downloading Mimi encoder for voice cloning...");
    // A single attempt, without the clear-and-retry of the pack's own encoder; there is no further
    // encoder to fall back to, so a missing result is an error.
    downloadFolder("mimi_encoderv2.mlmodelc", repoDir, hub, token);
    // The download can return normally without having produced the bundle, so its existence is
    // tested before the path is handed out.
    if (!platform::files::exists(files, target))
        throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return target;
}

std::optional<std::filesystem::path> ensurePackMimiEncoder(PocketTtsLanguage language,
                                                           const std::optional<std::filesystem::path>& directory,
                                                           const ModelHub& hub,
                                                           const platform::CancellationToken& token) {
    const std::string pack(rawValue(language));
    try {
        return packMimiEncoder(pack, repoSubdirectory(language) + "/mimi_encoderv3.mlmodelc",
                               repositoryDirectory(hub.fileSystem(), directory), hub, token);
    } catch (const std::exception& error) {
        // This must come before the fallback: if a cancellation became an empty result, the caller
        // would go on to the shared encoder although the work was called off. The bare throw keeps
        // the exception's original type.
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        logger().warning("Failed to fetch per-language Mimi encoder for " + pack + ": " + error.what() +
                         ". Falling back to the shared encoder + reprojection (#793).");
        return std::nullopt;
    }
}

} // namespace norvox::PocketTtsResourceDownloader
