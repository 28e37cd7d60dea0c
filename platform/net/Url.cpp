/*
 * Splits a URI reference into its components and answers questions about the result. Url::parse()
 * checks the characters of the whole text first, then cuts scheme, authority, fragment and query
 * off a shrinking view, and what remains is the path. Apart from the lower-cased scheme, the text
 * components stay as written, so path() decodes and the host comparisons fold case on each call. A
 * text that breaks a rule gives nullopt, not a partly filled value.
 */
#include "platform/net/Url.hpp"

#include <algorithm>
#include <cctype>

namespace platform::net {
namespace {

// The cast matters: std::isxdigit is undefined for the negative values a signed char can hold.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is allowed in some URI component, and each "%" starts a valid escape.
bool hasOnlyUriCharacters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "a%4" i is 1 and i + 2 equals the size 3,
            // so the text is refused.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelimiter(c)) continue;
        if (std::string_view(":/?#[]@").find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

std::string lowercase(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The scheme's length when `text` starts with "scheme:", else 0.
std::size_t schemeLength(std::string_view text) {
    // Whichever delimiter comes first decides: in "/a:b" it is the slash, so there is no scheme.
    // "localhost:8080" does yield the scheme "localhost", with "8080" left as the path.
    auto end = text.find_first_of(":/?#");
    if (end == std::string_view::npos || end == 0 || text[end] != ':' || !isAlpha(text[0])) return 0;
    for (std::size_t i = 1; i < end; ++i) {
        char c = text[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return end;
}

bool isIpv4Loopback(std::string_view host) {
    int parts = 0;
    std::size_t start = 0;
    while (start <= host.size()) {
        auto end = host.find('.', start);
        auto part = host.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) return false;
        if (std::stoi(std::string(part)) > 255) return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts == 4;
}

} // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty() || !hasOnlyUriCharacters(text)) return std::nullopt;
    Url url;
    url.text_ = std::string(text);
    std::string_view rest = text;
    if (auto length = schemeLength(rest); length > 0) {
        url.scheme_ = lowercase(rest.substr(0, length));
        rest.remove_prefix(length + 1);
    }
    if (rest.starts_with("//")) {
        url.hasAuthority_ = true;
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        auto authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            auto userInfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            auto colon = userInfo.find(':');
            url.user_ = std::string(userInfo.substr(0, colon));
            if (colon != std::string_view::npos) url.password_ = std::string(userInfo.substr(colon + 1));
        }
        std::string_view portText;
        // An IPv6 literal has colons of its own, so its port is looked for only after the closing
        // bracket: "[::1]:8080" gives host "::1" and port 8080.
        if (authority.starts_with('[')) {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            url.host_ = std::string(authority.substr(1, close - 1));
            auto after = authority.substr(close + 1);
            if (!after.empty() && after[0] != ':') return std::nullopt;
            if (!after.empty()) portText = after.substr(1);
        } else {
            auto colon = authority.find(':');
            url.host_ = std::string(authority.substr(0, colon));
            if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
        }
        if (url.host_.find_first_of("[]@") != std::string::npos) return std::nullopt;
        // An empty port, as in "host:", counts as no port. Five digits keep std::stoi in range;
        // 99999 gets that far and fails the 65535 check.
        if (!portText.empty()) {
            if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), isDigit)) return std::nullopt;
            int port = std::stoi(std::string(portText));
            if (port > 65535) return std::nullopt;
            url.port_ = port;
        }
    }
    // The fragment goes first because it may hold a "?": "/a#b?c" has the fragment "b?c" and no
    // query. A bare "?" or "#" at the end gives a present but empty component, which differs from
    // an absent one.
    auto fragmentStart = rest.find('#');
    if (fragmentStart != std::string_view::npos) {
        url.fragment_ = std::string(rest.substr(fragmentStart + 1));
        rest = rest.substr(0, fragmentStart);
    }
    auto queryStart = rest.find('?');
    if (queryStart != std::string_view::npos) {
        url.query_ = std::string(rest.substr(queryStart + 1));
        rest = rest.substr(0, queryStart);
    }
    // Only the path is left here, so a query or fragment may still hold brackets.
    if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

std::optional<int> Url::effectivePort() const {
    if (port_) return port_;
    if (scheme_ == "http") return 80;
    if (scheme_ == "https") return 443;
    return std::nullopt;
}

std::string Url::path() const {
    auto decoded = percentDecode(path_);
    // Removes one slash at most, so "/a%20b/" becomes "/a b"; the size test keeps the root "/".
    if (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
    return decoded;
}

bool Url::isLoopback() const {
    auto host = lowercase(host_);
    return host == "localhost" || host == "::1" || isIpv4Loopback(host);
}

bool Url::hasSameOrigin(const Url& other) const {
    // Two relative references are not of the same origin, even when equal. For schemes without a
    // default port, a missing port matches only another missing one.
    return isAbsolute() && scheme_ == other.scheme_ && lowercase(host_) == lowercase(other.host_) &&
           effectivePort() == other.effectivePort();
}

std::string Url::redactedString() const {
    if (!hasAuthority_ || (user_.empty() && password_.empty())) return text_;
    auto authorityStart = text_.find("//") + 2;
    auto at = text_.find('@', authorityStart);
    return text_.substr(0, authorityStart) + text_.substr(at + 1);
}

std::string percentEncodePath(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        // "%" is not in the set, so text that is already encoded gets encoded twice. "?" and "#"
        // are encoded too and cannot start a query or fragment.
        if (isUnreserved(c) || std::string_view("!$&'()*+,/:=@").find(c) != std::string_view::npos) {
            result.push_back(c);
        } else {
            // Unsigned, so that both halves index the table at 0 to 15: the bytes C3 A9 become
            // "%C3%A9".
            auto byte = static_cast<unsigned char>(c);
            result.push_back('%');
            result.push_back(hex[byte >> 4]);
            result.push_back(hex[byte & 0xF]);
        }
    }
    return result;
}

// Works in one pass, so decoded characters are not looked at again: "%2525" gives "%25". The
// result may hold any byte, zero included.
std::string percentDecode(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            result.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

} // namespace platform::net
