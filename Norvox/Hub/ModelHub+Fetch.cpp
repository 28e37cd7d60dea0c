#include "Norvox/Hub/ModelHub.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/FileDownloader.hpp"
#include "Norvox/Hub/HFClient.hpp"

namespace norvox {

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
