#pragma once

#include "platform/core/CancellationToken.hpp"
#include "platform/net/DataDelegate.hpp"
#include "platform/net/DataTask.hpp"
#include "platform/net/HttpResponse.hpp"
#include "platform/net/Request.hpp"
#include "platform/net/SessionConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace platform::net {

// HTTP(S) transfers over libcurl. A Session is a handle: copies share one set of settings and
// one pool of worker threads (one per running task), and the worker threads keep it alive
// while they run. Every request follows up to maximumRedirects redirects (http and https
// only); a custom "Authorization" field is not sent on to another host, scheme or port.
// Transport failures become platform::PlatformError in the URL domain with the platform's
// codes (-1001 timed out, -1003 host not found, -1004 cannot connect, -1005 connection lost,
// -1200 secure connection failed, -999 cancelled, ...). All members are safe from any thread.
class Session {
public:
    struct Impl;

    struct DataResult {
        std::vector<std::uint8_t> body;
        HttpResponse response;
    };
    struct DownloadResult {
        // A new file in the temporary folder holding the body; the caller moves or removes it.
        std::filesystem::path location;
        HttpResponse response;
    };

    explicit Session(SessionConfiguration configuration = SessionConfiguration::defaultConfiguration());

    const SessionConfiguration& configuration() const;

    // A suspended task for `request`; throws PlatformError once the session is invalidated.
    DataTask dataTask(Request request, std::shared_ptr<DataDelegate> delegate) const;

    // Loads the whole body. `token` cancels the transfer (the error is then "cancelled"); a
    // body longer than `maximumBodyBytes` ends it with the URL error -1103.
    DataResult data(const Request& request, const CancellationToken& token = CancellationToken::none(),
                    std::optional<std::size_t> maximumBodyBytes = std::nullopt) const;

    // Streams the body into a new temporary file.
    DownloadResult download(const Request& request, const CancellationToken& token = CancellationToken::none()) const;

    // No new tasks; running ones finish.
    void finishTasksAndInvalidate() const;
    // No new tasks; running ones are cancelled.
    void invalidateAndCancel() const;

    friend bool operator==(const Session& a, const Session& b) { return a.impl_ == b.impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace platform::net
