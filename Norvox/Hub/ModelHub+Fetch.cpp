#include "Norvox/Hub/ModelHub.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/FileDownloader.hpp"
#include "Norvox/Hub/HFClient.hpp"

namespace norvox {

const ModelHub& ModelHub::standard() {
    static const ModelHub hub(platform::files::FileSystem::standard());
    return hub;
}

ModelLoadOptions ModelHub::loadOptions(ProgressHandler progressHandler, platform::CancellationToken cancellation,
                                       std::optional<std::string> variant) const {
    ModelLoadOptions options;
    options.variant = std::move(variant);
    options.progressHandler = std::move(progressHandler);
    options.cancellation = std::move(cancellation);
    options.fileSystem = files_;
    return options;
}

bool ModelHub::offlineMode() { return HFClient::offlineMode(); }

void ModelHub::setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }

const platform::net::Session& ModelHub::session() { return HFClient::session(); }

const AppLogger& ModelHub::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

std::vector<std::uint8_t> ModelHub::fetchFile(const platform::net::Url& url, const std::string& description,
                                              int maxAttempts, double minBackoff,
                                              const platform::CancellationToken& token) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt, token);
}

platform::net::Session::DataResult ModelHub::fetchWithAuth(const platform::net::Url& url,
                                                           const platform::CancellationToken& token) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url.absoluteString() + ")");
    platform::net::Request request(url);
    request.timeoutInterval = 1800;
    HFClient::authorize(request);
    return session().data(request, token);
}

} // namespace norvox
