#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace platform::net {

// A connection proxy dictionary: for each scheme an enable flag, a host and a port, under the
// keys below. A session uses the HTTPS entries for https addresses and the HTTP entries for
// http addresses, and no proxy at all when a scheme has no enabled entry.
using ProxyValue = std::variant<bool, long, std::string>;
using ConnectionProxyDictionary = std::map<std::string, ProxyValue>;

namespace ProxyKey {
inline constexpr const char* httpEnable = "kCFNetworkProxiesHTTPEnable";
inline constexpr const char* httpProxy = "kCFNetworkProxiesHTTPProxy";
inline constexpr const char* httpPort = "kCFNetworkProxiesHTTPPort";
inline constexpr const char* httpsEnable = "kCFNetworkProxiesHTTPSEnable";
inline constexpr const char* httpsProxy = "kCFNetworkProxiesHTTPSProxy";
inline constexpr const char* httpsPort = "kCFNetworkProxiesHTTPSPort";
} // namespace ProxyKey

// How a Session connects. Proxies come only from this value: the process environment's proxy
// variables are never consulted by the session itself. A value type.
struct SessionConfiguration {
    // Proxies per scheme; none connects directly.
    std::optional<ConnectionProxyDictionary> connectionProxyDictionary;
    // A PEM file of certificates to trust instead of the system's store (tests trust their own
    // self-signed certificate this way); none uses the system store.
    std::optional<std::filesystem::path> trustedCertificatesFile;
    // Redirects followed per request before it fails (count).
    int maximumRedirects = 10;

    static SessionConfiguration defaultConfiguration() { return {}; }
};

} // namespace platform::net
