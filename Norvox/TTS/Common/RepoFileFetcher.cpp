/*
 * Fills the gaps in a local repository folder, one file after another. Files written before a
 * failure stay, so a repeated call resumes with those still absent.
 */
#include "Norvox/TTS/Common/RepoFileFetcher.hpp"

#include "Norvox/Foundation/AssetDownloader.hpp"
#include "platform/core/Files.hpp"

#include <span>

namespace norvox {

void RepoFileFetcher::ensure(Repo repo, const std::filesystem::path& repoDir, const std::vector<std::string>& names,
                             const std::string& labelPrefix, const AppLogger& logger,
                             const platform::CancellationToken& token, const ModelHub& hub) {
    auto& files = hub.fileSystem();
    for (const auto& name : names) {
        const auto destination = repoDir / name;
        // Presence alone counts; the content is not compared. The atomic write below therefore
        // matters, as a half-written file would be taken as complete next time.
        if (platform::files::exists(files, destination)) continue;
        platform::files::createDirectories(files, destination.parent_path());
        const auto url = hub.registry().resolveModel(remotePath(repo), name, "main");
        const auto body = AssetDownloader::fetchData(url, labelPrefix + name, hub.httpSession(), logger, token);
        platform::files::writeAtomically(files, destination, std::as_bytes(std::span(body)));
    }
}

} // namespace norvox
