#pragma once

#include "Norvox/Foundation/AppLogger.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/net/Session.hpp"
#include "platform/net/Url.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace norvox {

// The model hub: how every loader of the package turns a hub repository into a local,
// validated cache folder and loads its models, plus the offline switch and small-file
// fetches. Static members only; all may be called from any thread.
class ModelHub {
public:
    ModelHub() = delete;

    // The package-wide offline switch (HFClient's): while on, every network path throws
    // DownloadError::networkDisabled before any request.
    static bool offlineMode();
    static void setOfflineMode(bool offline);

    // The shared hub session.
    static const platform::net::Session& session();

    // The bytes of one address, with the retry policy and the checks that refuse error pages
    // and empty bodies.
    static std::vector<std::uint8_t>
    fetchFile(const platform::net::Url& url, const std::string& description, int maxAttempts, double minBackoff,
              const platform::CancellationToken& token = platform::CancellationToken::none());
    // One authorised request; body and response come back unchecked.
    static platform::net::Session::DataResult
    fetchWithAuth(const platform::net::Url& url,
                  const platform::CancellationToken& token = platform::CancellationToken::none());

private:
    static const AppLogger& logger();
};

} // namespace norvox
