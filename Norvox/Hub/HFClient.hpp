#pragma once

#include "platform/net/HttpResponse.hpp"
#include "platform/net/Request.hpp"
#include "platform/net/Session.hpp"
#include "platform/net/Url.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace norvox {

// The toolbox of all hub traffic: the shared session, the package-wide offline switch (the
// standard hub's), the access token, the parsers of the "Link" and "Retry-After" fields, and
// the checks that catch an HTML page where JSON or model bytes were expected. Static members
// only, all safe from any thread: the session is built once, the offline switch is atomic, the
// rest keeps no state. Code that needs the standard hub's switch set for a while holds a
// ScopedOfflineMode, which puts the earlier value back when it ends; a hub of its own has its
// own switch.
class HFClient {
public:
    HFClient() = delete;

    // Puts the offline switch to `offline` until destroyed, then back to the value it replaced,
    // whatever was assigned meanwhile. Scopes nest; end them in the reverse order.
    class ScopedOfflineMode {
    public:
        explicit ScopedOfflineMode(bool offline = true);
        ~ScopedOfflineMode();
        ScopedOfflineMode(const ScopedOfflineMode&) = delete;
        ScopedOfflineMode& operator=(const ScopedOfflineMode&) = delete;

    private:
        bool previous_;
    };

    // Built at first use from the default configuration plus the registry's proxies; every hub
    // uses it unless given a session of its own.
    static const platform::net::Session& session();

    static bool offlineMode();
    static void setOfflineMode(bool offline);

    // $HF_TOKEN, else $HUGGING_FACE_HUB_TOKEN, else $HUGGINGFACEHUB_API_TOKEN (presence decides;
    // an empty value counts); read afresh at each call.
    static std::optional<std::string> huggingFaceToken();

    // Sets "Authorization: Bearer <token>" when there is a token and the request goes to the
    // hub base's own origin over https (or to a loopback address); any other address never
    // sees the token. Without a base: the standard hub's.
    static void authorize(platform::net::Request& request);
    static void authorize(platform::net::Request& request, const std::string& hubBase);

    // The target of the first link of the "Link" field whose relations include "next".
    static std::optional<platform::net::Url> nextPageURL(const platform::net::HttpResponse& response);
    // "Retry-After" as seconds (a number, or an HTTP date measured from `now`), never negative.
    static std::optional<double>
    retryAfter(const platform::net::HttpResponse& response,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // Whether the first 512 bytes begin like an HTML or XML document.
    static bool looksLikeHTML(std::span<const std::uint8_t> body);
    // Throws DownloadError::htmlErrorResponse when the body is markup rather than JSON.
    static void validateJSONResponse(std::span<const std::uint8_t> body, const std::string& path);
};

} // namespace norvox
