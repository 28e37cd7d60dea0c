/*
 * Puts the pronunciation files of the English, multilingual, Mandarin and Japanese front ends on
 * disk, fetching what the target folder lacks. Single files go through ensureAsset or
 * fetchMissing, which refuse to fetch while the hub is offline, and model bundles go through
 * ModelHub. The files on disk are the only state: presence checks decide what to fetch, so a call
 * after a partial failure picks up what is still missing. Ordinary failures are thrown, except
 * that the English lexicon, the Jieba tables and the g2pW files are optional and give an empty
 * result after a log line.
 */
#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"

#include "Norvox/Foundation/AssetDownloader.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneConstants.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseMecabDictionary.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloaderLogger.hpp"
#include "platform/core/Files.hpp"

#include <algorithm>
#include <vector>

namespace norvox::KokoroAneResourceDownloader {
namespace {

namespace constants = KokoroAneConstants;

// Lies under the models folder, not under a variant's repository folder, so the lexicons, the
// English G2P files and the multilingual bundles are stored once for all callers that use the same
// models folder.
constexpr std::string_view sharedG2PFolder = "kokoro";
constexpr std::string_view englishLexiconFile = "us_lexicon_cache.json";
constexpr std::string_view japaneseG2PRemoteSubdir = constants::japaneseG2PRemoteSubdir;

// The offline switch promises no traffic: every direct fetch refuses as the hub does, before
// any request, so each caller fails or degrades exactly as for a failed request.
void requireOnline(const ModelHub& hub, const std::string& description) {
    if (hub.isOffline()) throw DownloadError::networkDisabled(description);
}

// Paths are relative to the one repository g2pRemoteRepo, for the lexicon, Mandarin and Japanese
// files alike. An address that does not parse is thrown before any request is made, unlike in the
// voice pack fetch, where it counts as a miss.
platform::net::Url assetUrl(const ModelHub& hub, std::string_view path) {
    const auto address = remoteAddress(hub, constants::g2pRemoteRepo, path);
    const auto url = platform::net::Url::parse(address);
    if (!url) throw ModelRegistry::Error::invalidURL(address);
    return *url;
}

// One asset through AssetDownloader::ensure, after the offline check (a present file with
// `skipIfExists` needs no network and is answered first).
std::filesystem::path ensureAsset(const ModelHub& hub, const std::string& description, std::string_view remotePath,
                                  const std::filesystem::path& destination, bool skipIfExists,
                                  AssetDownloader::TransferMode transferMode,
                                  const platform::CancellationToken& token) {
    if (skipIfExists && platform::files::exists(hub.fileSystem(), destination)) return destination;
    requireOnline(hub, description);
    return AssetDownloader::ensure({.description = description,
                                    .remoteURL = assetUrl(hub, remotePath),
                                    .destinationURL = destination,
                                    .skipIfExists = skipIfExists,
                                    .transferMode = std::move(transferMode)},
                                   hub.fileSystem(), hub.httpSession(), logger(), token);
}

// The single-file fetch of the Mandarin assets: the whole body of a 2xx answer written
// atomically over `destination`.
void fetchFile(const ModelHub& hub, const std::string& description, const std::string& remotePath,
               const std::filesystem::path& destination, const platform::CancellationToken& token) {
    requireOnline(hub, description);
    // The whole body is in memory before the destination is touched, so a failed or cancelled
    // request leaves no partial file there. That matters because fetchMissing takes existence as
    // completeness and would keep a partial file for good.
    const auto body =
        AssetDownloader::fetchData(assetUrl(hub, remotePath), description, hub.httpSession(), logger(), token);
    platform::files::writeAtomically(hub.fileSystem(), destination, std::as_bytes(std::span(body)));
    logger().info("Cached " + destination.filename().string() + " (" + std::to_string(body.size() / 1024) + " KB)");
}

// A Mandarin asset row: its files fetched in order into `folder` when missing, each announced
// with "Downloading <label> '<name>' from ..." when `announce` holds.
void fetchMissing(const ModelHub& hub, const std::filesystem::path& folder, std::string_view remoteFolder,
                  std::initializer_list<std::string_view> names, const std::string& label, bool announce,
                  const std::string& descriptionPrefix, const platform::CancellationToken& token) {
    // The first failure leaves the loop, and the names after it are not tried. Files already
    // written stay, so after a failure at the second of three names the next call skips the first
    // and starts again at the second.
    for (const auto name : names) {
        const auto file = folder / name;
        if (platform::files::exists(hub.fileSystem(), file)) continue;
        const std::string remoteName(name);
        if (announce) {
            std::string line = "Downloading ";
            line.append(label).append(" '").append(remoteName).append("' from ");
            line.append(constants::g2pRemoteRepo).append("/").append(remoteFolder).append("/...");
            logger().info(line);
        }
        fetchFile(hub, descriptionPrefix + remoteName, std::string(remoteFolder) + "/" + remoteName, file, token);
    }
}

// The name of the Jieba table whose fetch failed: the first one still missing.
std::string firstMissing(platform::files::FileSystem& files, const std::filesystem::path& folder,
                         std::initializer_list<std::string_view> names) {
    // Finds the failed name because fetchMissing walks the same list in the same order and stops
    // at the first failure: if the second of three failed, the first is on disk and the second is
    // the first gap.
    for (const auto name : names)
        if (!platform::files::exists(files, folder / name)) return std::string(name);
    // Reached when nothing is missing any more, for example because a concurrent call wrote the
    // file after this one failed. The message then names the first entry, so the list must not be
    // empty.
    return std::string(*names.begin());
}

} // namespace

std::filesystem::path ensureLexiconCache(const ModelHub& hub, std::string_view name,
                                         const std::optional<std::filesystem::path>& directory,
                                         const platform::CancellationToken& token) {
    const auto folder = modelsFolder(hub, directory) / sharedG2PFolder;
    platform::files::createDirectories(hub.fileSystem(), folder);
    const std::string description(name);
    return ensureAsset(hub, description, name, folder / name, true,
                       AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter(hub.fileSystem())),
                       token);
}

std::optional<std::filesystem::path> ensureEnglishLexicon(const ModelHub& hub,
                                                          const std::optional<std::filesystem::path>& directory,
                                                          const platform::CancellationToken& token) {
    try {
        return ensureLexiconCache(hub, englishLexiconFile, directory, token).parent_path();
    } catch (const std::exception& error) {
        logger().warning("English lexicon cache unavailable (" + std::string(error.what()) +
                         ") — falling back to BART G2P only");
        return std::nullopt;
    }
}

void ensureG2PAssets(const ModelHub& hub, const std::optional<std::filesystem::path>& directory,
                     const ProgressHandler& progressHandler, const platform::CancellationToken& token) {
    const auto models = modelsFolder(hub, directory);
    const auto folder = models / sharedG2PFolder;
    const auto& required = ModelNames::G2P::requiredModels();
    // Only the entry itself is tested, so a required name that is a folder counts as present
    // without a look inside. One missing name is enough to call the hub.
    const bool present = std::all_of(required.begin(), required.end(), [&](const std::string& name) {
        return platform::files::exists(hub.fileSystem(), folder / name);
    });
    if (present) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    ModelDownloadOptions options;
    options.variant = "g2p-only";
    options.progressHandler = progressHandler;
    options.cancellation = token;
    options.hub = &hub;
    // The target is models rather than folder: the presence check above relies on the hub putting
    // the files into a "kokoro" folder below it.
    ModelHub::download(Repo::kokoro, models, options);
}

void ensureMultilingualG2PAssets(const ModelHub& hub, const std::optional<std::filesystem::path>& directory,
                                 const ProgressHandler& progressHandler, const platform::CancellationToken& token) {
    const auto folder = modelsFolder(hub, directory) / sharedG2PFolder;
    const auto& required = ModelNames::MultilingualG2P::requiredModels();
    // Copied to a vector so the bundles can be sorted by name; the download order is then fixed
    // and does not depend on how the required names are stored.
    std::vector<std::string> names(required.begin(), required.end());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        // Looks inside the bundle because its folder can exist while part of it is missing, as
        // after an interrupted download. A bundle with everything but "weights/weight.bin" is
        // incomplete and is requested again.
        const bool complete = std::all_of(compiledBundleFiles.begin(), compiledBundleFiles.end(), [&](auto file) {
            return platform::files::exists(hub.fileSystem(), folder / name / file);
        });
        if (complete) continue;
        logger().info("Downloading " + name + " from HuggingFace...");
        SubdirectoryDownloadOptions options;
        options.progressHandler = progressHandler;
        options.cancellation = token;
        options.hub = &hub;
        // Here the target is the "kokoro" folder itself, unlike in ensureG2PAssets, and the check
        // above expects the bundle in a subfolder of its own name.
        ModelHub::downloadSubdirectory(Repo::kokoro, name, folder, options);
    }
}

std::filesystem::path ensureMandarinG2P(const ModelHub& hub, const std::filesystem::path& repoDirectory,
                                        const ProgressHandler&, const platform::CancellationToken& token) {
    auto folder = repoDirectory / constants::g2pSubdir;
    platform::files::createDirectories(hub.fileSystem(), folder);
    fetchMissing(hub, folder, constants::g2pRemoteSubdir,
                 {constants::g2pPinyinPhrasesRemoteFile, constants::g2pPinyinSingleRemoteFile}, "Mandarin G2P asset",
                 true, "Mandarin G2P asset ", token);
    return folder;
}

std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const ModelHub& hub,
                                                            const std::filesystem::path& repoDirectory,
                                                            const platform::CancellationToken& token) {
    auto folder = repoDirectory / constants::g2pSubdir;
    try {
        platform::files::createDirectories(hub.fileSystem(), folder);
    } catch (const std::exception& error) {
        logger().warning("Could not create jieba HMM cache dir: " + std::string(error.what()));
        return std::nullopt;
    }
    // Kept in a variable because the handler below needs the same list for firstMissing. The array
    // behind a braced list bound this way lives as long as names, so both uses are valid.
    const auto names = {constants::jiebaHmmStartRemoteFile, constants::jiebaHmmTransRemoteFile,
                        constants::jiebaHmmEmitRemoteFile};
    try {
        fetchMissing(hub, folder, constants::g2pRemoteSubdir, names, "jieba HMM asset", true, "jieba HMM asset ",
                     token);
    } catch (const std::exception& error) {
        // A cancellation is no missing asset: it ends the call instead of degrading it.
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        logger().warning("Jieba HMM asset '" + firstMissing(hub.fileSystem(), folder, names) + "' unavailable (" +
                         error.what() + "); HMM segmentation disabled.");
        return std::nullopt;
    }
    return folder;
}

std::optional<std::filesystem::path> ensureMandarinG2pw(const ModelHub& hub, const std::filesystem::path& repoDirectory,
                                                        const platform::CancellationToken& token) {
    auto folder = repoDirectory / constants::g2pwSubdir;
    try {
        platform::files::createDirectories(hub.fileSystem(), folder);
    } catch (const std::exception& error) {
        logger().info("g2pW assets unavailable (could not create cache dir: " + std::string(error.what()) + ")");
        return std::nullopt;
    }
    const auto names = {constants::g2pwVocabRemoteFile, constants::g2pwPolyphonicCharsRemoteFile};
    try {
        fetchMissing(hub, folder, constants::g2pwRemoteSubdir, names, "", false, "Mandarin g2pW asset ", token);
    } catch (const std::exception& error) {
        // std::current_exception() is empty outside a handler, so the test has to stand here. The
        // bare throw passes on the original exception with its type intact.
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        logger().info("g2pW asset '" + firstMissing(hub.fileSystem(), folder, names) + "' unavailable (" +
                      error.what() + ") — Mandarin G2P will run dict-only");
        return std::nullopt;
    }
    // The bundle is only looked for, not fetched, and only after the text files are in place. If
    // it is missing the text files stay, so once it arrives the next call succeeds without
    // fetching them again.
    const auto bundle = folder / constants::g2pwModelBundle;
    if (platform::files::exists(hub.fileSystem(), bundle)) return folder;
    logger().info("g2pW CoreML bundle missing at " + bundle.string() + " — Mandarin G2P will run dict-only");
    return std::nullopt;
}

std::filesystem::path ensureJapaneseG2P(const ModelHub& hub, const std::filesystem::path& repoDirectory,
                                        const platform::CancellationToken& token) {
    auto& files = hub.fileSystem();
    auto folder = repoDirectory / constants::g2pSubdir;
    platform::files::createDirectories(files, folder);
    // Each file takes one of three ways. Present and valid, it is left alone. Present but
    // rejected, it is removed and fetched with rejected set. Absent, it is fetched with rejected
    // still false, which lets ensureAsset keep a file that a concurrent call has written in the
    // meantime.
    for (const auto name : constants::japaneseG2PFiles()) {
        const auto file = folder / name;
        const std::string fileName(name);
        bool rejected = false;
        if (platform::files::exists(files, file)) {
            try {
                JapaneseMecabDictionary::validateAsset(name, file);
                continue;
            } catch (const std::exception& error) {
                logger().warning("Cached Japanese G2P asset '" + fileName + "' rejected (" + error.what() +
                                 "); re-downloading");
                // Set before the removal is tried, so it holds even when the removal fails;
                // without it ensureAsset would find the bad file and return it as present.
                rejected = true;
            }
            try {
                files.remove(file);
            } catch (const std::exception&) {
                // The fetch below replaces the file anyway, or fails when it cannot.
            }
        }
        logger().info("Downloading Japanese G2P asset '" + fileName + "' from " +
                      std::string(constants::g2pRemoteRepo) + "/" + std::string(japaneseG2PRemoteSubdir) + "/...");
        // A rejected file is fetched without the existence shortcut, so a file that could not be
        // deleted is replaced by the mover (or its failure thrown) instead of being kept.
        ensureAsset(hub, "Japanese G2P asset " + fileName, std::string(japaneseG2PRemoteSubdir) + "/" + fileName, file,
                    !rejected, AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover(files)), token);
    }
    return folder;
}

} // namespace norvox::KokoroAneResourceDownloader
