#include "Norvox/TTS/Common/RepoFileFetcher.hpp"

#include "Norvox/Foundation/AssetDownloader.hpp"
#include "Norvox/Hub/HFClient.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "platform/core/Files.hpp"

#include <span>

namespace norvox {

void RepoFileFetcher::ensure(Repo repo, const std::filesystem::path& repoDir, const std::vector<std::string>& names,
                             const std::string& labelPrefix, const AppLogger& logger,
                             const platform::CancellationToken& token) {
    auto& files = platform::files::FileSystem::standard();
    for (const auto& name : names) {
        const auto destination = repoDir / name;
        if (platform::files::exists(files, destination)) continue;
        platform::files::createDirectories(destination.parent_path());
        const auto address =
            ModelRegistry::baseURL() + "/" + ModelRegistry::mapRepoPath(remotePath(repo)) + "/resolve/main/" + name;
        const auto url = platform::net::Url::parse(address);
        if (!url) throw ModelRegistry::Error::invalidURL(address);
        const auto body = AssetDownloader::fetchData(*url, labelPrefix + name, HFClient::session(), logger, token);
        platform::files::writeAtomically(destination, std::as_bytes(std::span(body)));
    }
}

} // namespace norvox
