#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// A URI reference (RFC 3986): an absolute URL such as "https://host:8080/a/b?q" or a relative
// reference such as "/a/b" or "page2". parse() refuses texts with characters a URI may not
// hold (spaces, quotes, angle brackets, control bytes, non-ASCII) or a malformed port, the way
// the platform's URL parser does. The text is kept exactly as given: nothing is normalised,
// resolved or re-encoded. An immutable value, safe to share between threads.
class Url {
public:
    static std::optional<Url> parse(std::string_view text);

    // The text the value was parsed from.
    const std::string& absoluteString() const { return text_; }
    bool isAbsolute() const { return !scheme_.empty(); }

    // Lower-cased scheme ("https"); empty for a relative reference.
    const std::string& scheme() const { return scheme_; }
    // Host as written (brackets of an IPv6 literal removed); empty when there is no authority.
    const std::string& host() const { return host_; }
    std::optional<int> port() const { return port_; }
    // The port, or the scheme's default (80 for http, 443 for https); none for other schemes.
    std::optional<int> effectivePort() const;
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // The path as written, still percent-encoded.
    const std::string& percentEncodedPath() const { return path_; }
    // The path percent-decoded, without a trailing "/" (except for the root "/").
    std::string path() const;
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // Whether the host is a loopback name or address (localhost, 127.0.0.0/8, ::1).
    bool isLoopback() const;
    // Same scheme, host (ignoring case) and effective port.
    bool hasSameOrigin(const Url& other) const;

    // The text with any user and password removed, for log lines.
    std::string redactedString() const;

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

private:
    Url() = default;

    std::string text_;
    std::string scheme_;
    std::string user_;
    std::string password_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    bool hasAuthority_ = false;
};

// Percent-encodes every byte of `text` outside the URL path character set (letters, digits
// and !$&'()*+,-./:=@_~), as UTF-8 bytes "%XX" with upper-case hex.
std::string percentEncodePath(std::string_view text);
// Decodes "%XX" sequences; malformed sequences are kept as they are.
std::string percentDecode(std::string_view text);

} // namespace platform::net
