/*
 * Holds a hub's settings and sends its small requests. The instance methods act on one hub, while
 * the static ones forward to a single hub shared by the whole process and made on first use. A hub
 * without its own session, sleeper or clock falls back to the shared one, which is looked up on
 * each call and not stored.
 */
#include "Norvox/Hub/ModelHub.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/FileDownloader.hpp"
#include "Norvox/Hub/HFClient.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"

namespace norvox {

ModelHub::ModelHub(platform::files::FileSystem& files) : ModelHub(files, Settings{}) {}

ModelHub::ModelHub(platform::files::FileSystem& files, Settings settings)
    : files_(files), registry_(std::move(settings.registry)), offline_(settings.offline), session_(settings.session),
      sleeper_(settings.sleeper), clock_(settings.clock) {}

ModelHub& ModelHub::standardHub() {
    // A local static is built once, on first use, even if several threads arrive together.
    static ModelHub hub(platform::files::FileSystem::standard());
    return hub;
}

const ModelHub& ModelHub::standard() { return standardHub(); }

// The reference is writable: a change made through it affects later calls on the shared hub,
// including its revisions and the base URL used for authorization.
HubRegistry& ModelHub::standardRegistry() { return standardHub().registry_; }

const platform::net::Session& ModelHub::httpSession() const { return session_ ? *session_ : HFClient::session(); }

platform::Sleeper& ModelHub::sleeper() const { return sleeper_ ? *sleeper_ : RetryPolicy::sleeper(); }

const platform::dispatch::Clock& ModelHub::clock() const {
    return clock_ ? *clock_ : platform::dispatch::Clock::system();
}

// The repository's own revision is only the starting point; the registry decides which one is
// requested.
std::string ModelHub::revisionOf(Repo repo) const {
    return registry_.mapRevision(remotePath(repo), norvox::revision(repo));
}

// The options point back to this hub, so it must outlive every load that uses them.
ModelLoadOptions ModelHub::loadOptions(ProgressHandler progressHandler, platform::CancellationToken cancellation,
                                       std::optional<std::string> variant) const {
    ModelLoadOptions options;
    options.variant = std::move(variant);
    options.progressHandler = std::move(progressHandler);
    options.cancellation = std::move(cancellation);
    options.hub = this;
    return options;
}

bool ModelHub::offlineMode() { return standard().isOffline(); }

void ModelHub::setOfflineMode(bool offline) { standardHub().setOffline(offline); }

const platform::net::Session& ModelHub::session() { return standard().httpSession(); }

const AppLogger& ModelHub::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// The registry's base URL goes along with the request, so the authorization is decided against
// this hub's own registry.
void ModelHub::authorize(platform::net::Request& request) const { HFClient::authorize(request, registry_.baseURL()); }

std::vector<std::uint8_t> ModelHub::fetchBytes(const platform::net::Url& url, const std::string& description,
                                               int maxAttempts, double minBackoff,
                                               const platform::CancellationToken& token) const {
    // fetchData refuses before each attempt while the hub is offline, so the first one sends nothing.
    return FileDownloader::fetchData(*this, url, description, maxAttempts, minBackoff, std::nullopt, token);
}

// Sends a single request, without the retries of fetchBytes, and returns the session's result
// without checking the response, which is left to the caller. Offline it throws before a request
// is built.
platform::net::Session::DataResult ModelHub::fetchAuthorized(const platform::net::Url& url,
                                                             const platform::CancellationToken& token) const {
    if (isOffline()) throw DownloadError::networkDisabled("fetchWithAuth(" + url.absoluteString() + ")");
    platform::net::Request request(url);
    request.timeoutInterval = 1800;
    authorize(request);
    return httpSession().data(request, token);
}

std::vector<std::uint8_t> ModelHub::fetchFile(const platform::net::Url& url, const std::string& description,
                                              int maxAttempts, double minBackoff,
                                              const platform::CancellationToken& token) {
    return standard().fetchBytes(url, description, maxAttempts, minBackoff, token);
}

platform::net::Session::DataResult ModelHub::fetchWithAuth(const platform::net::Url& url,
                                                           const platform::CancellationToken& token) {
    return standard().fetchAuthorized(url, token);
}

} // namespace norvox
