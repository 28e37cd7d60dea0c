/*
 * Fetches one model file from the hub and builds the texts that tell a person how to get it by
 * hand. The file's listing entry steers the download: its size becomes the expected size and the
 * total for percentages, and its content id decides whether the bytes are accepted. Control runs
 * from the name check through the listing, the folder and the partial file to the final rename,
 * and an exception at one step skips those after it. The download and the notice both take their
 * target from folder(), so they agree on the place.
 */
#include "ParlixShell/Engines/WhisperModelFetch.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/FileDownloader.hpp"
#include "Norvox/Hub/HFClient.hpp"
#include "Norvox/Hub/HFTreeLister.hpp"
#include "Norvox/Hub/ModelCache.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "ParlixShell/Engines/Transcriber.hpp"
#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace parlix {
namespace {

using norvox::DownloadError;
using norvox::RemoteFile;

// The listing's entry for the file at the repository root, with a content id to check it by.
RemoteFile listedFile(const std::string& name, const WhisperModelFetch::Options& options,
                      const platform::CancellationToken& token) {
    const auto& hub = norvox::ModelHub::standard();
    auto listing = norvox::HFTreeLister::listTree(
        hub.registry(), options.repository, options.revision, "", norvox::ModelHub::rootFileRule({name}),
        norvox::HFTreeLister::fetch(hub, hub.httpSession(), token, options.config));
    auto found = std::ranges::find(listing, name, &RemoteFile::path);
    if (found == listing.end()) throw DownloadError::modelNotFound(name);
    // The content check in fetch() dereferences contentID without testing it, so an entry lacking
    // one must not get past this point.
    if (!found->contentID || !norvox::ModelCache::isWellFormed(*found->contentID))
        throw DownloadError::invalidListingEntry(name, "no content id to check the downloaded file by");
    norvox::HFTreeLister::requireSize(*found);
    // With a size of zero, percentOf() would also stay at 0 throughout the download.
    if (found->size == 0) throw DownloadError::invalidListingEntry(name, "listed as empty, which no model file is");
    return *found;
}

// Whole percent of `total` bytes, clamped: a server may send more than it listed.
int percentOf(std::int64_t bytes, std::int64_t total) {
    if (total <= 0 || bytes <= 0) return 0;
    // The cast drops the fraction: 999 of 1000 bytes gives 99, not 100, while 1200 of 1000 is
    // clamped to 100.
    return static_cast<int>(std::clamp(100.0 * static_cast<double>(bytes) / static_cast<double>(total), 0.0, 100.0));
}

} // namespace

std::filesystem::path WhisperModelFetch::folder(const Options& options) {
    return options.folder.empty() ? Transcriber::modelsDirectory() : options.folder;
}

std::string WhisperModelFetch::sourceAddress(const std::string& name, const Options& options) {
    return norvox::ModelRegistry::resolveModel(options.repository, name, options.revision).absoluteString();
}

std::string WhisperModelFetch::missingNotice(const I18n& i18n, const std::string& name, const Options& options) {
    return i18n.t("model.missing",
                  {{"file", name}, {"folder", folder(options).string()}, {"source", sourceAddress(name, options)}});
}

std::filesystem::path WhisperModelFetch::fetch(const std::string& name, const Options& options,
                                               const Progress& progress, const platform::CancellationToken& token) {
    // The name becomes a path below the folder: only the offered file names are fetched.
    if (!SettingsChoices::contains(SettingsChoices::whisperModelFiles(), name))
        throw std::invalid_argument("not a whisper model file the settings offer: " + name);
    auto& files = options.fileSystem.get();
    // Asked for before the folder is created, so a failed or refused listing leaves the disk as it
    // was.
    const auto remote = listedFile(name, options, token);
    auto destination = folder(options) / name;
    platform::files::createDirectories(files, destination.parent_path());
    norvox::FileDownloader::removeAbandonedValidators(files, destination.parent_path());

    norvox::FileDownloader::Options download{
        platform::net::Request(norvox::ModelRegistry::resolveModel(
            options.repository, platform::net::percentEncodePath(name), options.revision)),
        files};
    norvox::HFClient::authorize(download.request);
    download.request.timeoutInterval = options.config.timeout;
    download.config = options.config;
    download.path = name;
    download.expectedSize = remote.size;
    // The suffix is added to the full name and the file stays in the destination's folder, so the
    // final rename does not have to cross file systems.
    download.partialFile = std::filesystem::path(destination.string() + ".partial");
    // Starts at 0 to match the progress(0) sent next, so the callback stays silent until the
    // percentage changes. With a total of 1000 bytes, 5 bytes report nothing and 10 report 1.
    int reported = 0;
    if (progress) progress(0);
    // Holds references to `progress` and to the local `reported`, so it must not be called after
    // fetch() returns.
    download.onProgress = [&progress, &reported, total = remote.size](std::int64_t bytes, std::int64_t) {
        const int percent = percentOf(bytes, total);
        if (!progress || percent == reported) return;
        reported = percent;
        progress(percent);
    };
    // Keeps its own copy of the listing entry. The size given to the content check is the one
    // found on disk, read through a symbolic link if there is one, and a missing partial file is
    // raised as ENOENT.
    download.verifyContent = [&files, remote](const std::filesystem::path& partial) {
        auto status = files.status(partial, platform::files::FollowLinks::yes);
        if (!status) throw platform::PlatformError::posix(ENOENT, partial.string());
        if (!norvox::ModelCache(files).contentMatches(*remote.contentID, partial, status->size))
            throw DownloadError::invalidArtifact(remote.path, "content does not match the listed content id");
    };
    // The download is an argument here, so it finishes before the rename begins; if it throws, a
    // model already at the destination is left untouched.
    platform::files::renameOver(files, norvox::FileDownloader::download(download, token), destination);
    return destination;
}

} // namespace parlix
