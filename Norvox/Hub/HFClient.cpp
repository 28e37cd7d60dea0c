/*
 * Supplies the HTTP rules that downloads and listings share: a proxy-aware session, the access
 * token, the next page of a listing, the server's retry delay and the detection of markup sent in
 * place of data. The functions work on the request, response or body they are given. The offline
 * switch is kept by ModelHub and only forwarded here, so a change made through either class is
 * seen by both.
 */
#include "Norvox/Hub/HFClient.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/net/HttpDate.hpp"

namespace norvox {
namespace {

// A view into the body, not a copy: it must not outlive the bytes. The cut at 512 can fall inside
// a multi-byte character, which callers have to allow for.
std::string_view head(std::span<const std::uint8_t> body) {
    return {reinterpret_cast<const char*>(body.data()), std::min<std::size_t>(body.size(), 512)};
}

std::string trimmedBlanksAndTabs(std::string_view text) {
    auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    return std::string(text.substr(start, text.find_last_not_of(" \t") - start + 1));
}

std::string trimmedQuotes(std::string_view text) {
    auto start = text.find_first_not_of('"');
    if (start == std::string_view::npos) return {};
    return std::string(text.substr(start, text.find_last_not_of('"') - start + 1));
}

// The "rel" parameter's relation types include "next".
bool relationsIncludeNext(std::string_view parameters) {
    // The caller must have lowercased the text and found "rel=" in it; the 4 skips those
    // characters. For rel="prev next"; title="x" the value is cut at the semicolon, loses its
    // quotes and is compared word by word, so "next" matches but "nextpage" would not.
    auto at = parameters.find("rel=");
    auto value = parameters.substr(at + 4);
    value = value.substr(0, value.find(';'));
    auto relations = trimmedQuotes(trimmedBlanksAndTabs(value));
    for (std::size_t start = 0; start <= relations.size();) {
        auto end = relations.find(' ', start);
        if (relations.substr(start, end == std::string::npos ? std::string::npos : end - start) == "next") return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

} // namespace

const platform::net::Session& HFClient::session() {
    // Built once, on first use, so proxy settings that change later do not reach this session.
    static const platform::net::Session shared = [] {
        auto configuration = platform::net::SessionConfiguration::defaultConfiguration();
        configuration.connectionProxyDictionary = ModelRegistry::configureProxySettings();
        return platform::net::Session(configuration);
    }();
    return shared;
}

bool HFClient::offlineMode() { return ModelHub::offlineMode(); }

void HFClient::setOfflineMode(bool value) { ModelHub::setOfflineMode(value); }

// The old value is read before the new one is set, and the destructor puts it back. Scopes must
// therefore end in the reverse order of their start, or an outdated value is restored.
HFClient::ScopedOfflineMode::ScopedOfflineMode(bool offlineMode) : previous_(ModelHub::offlineMode()) {
    ModelHub::setOfflineMode(offlineMode);
}

HFClient::ScopedOfflineMode::~ScopedOfflineMode() { ModelHub::setOfflineMode(previous_); }

std::optional<std::string> HFClient::huggingFaceToken() {
    // The first variable that is set wins, in this order.
    for (const char* variable : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (auto value = platform::Environment::get(variable)) return value;
    }
    return std::nullopt;
}

void HFClient::authorize(platform::net::Request& request) { authorize(request, ModelRegistry::baseURL()); }

void HFClient::authorize(platform::net::Request& request, const std::string& hubBase) {
    auto token = huggingFaceToken();
    if (!token) return;
    auto hub = platform::net::Url::parse(hubBase);
    const auto& url = request.url;
    // The token goes only to the hub's own origin, so a request to another host leaves without it.
    if (!hub || !url.hasSameOrigin(*hub)) return;
    // Over plain HTTP the token could be read on the way, so that is allowed only to this machine.
    if (url.scheme() != "https" && !url.isLoopback()) return;
    request.setValue("Bearer " + *token, "Authorization");
}

std::optional<platform::net::Url> HFClient::nextPageURL(const platform::net::HttpResponse& response) {
    auto field = response.value("Link");
    if (!field) return std::nullopt;
    std::string_view remainder = *field;
    while (!remainder.empty()) {
        auto open = remainder.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        auto close = remainder.find('>', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        auto target = remainder.substr(open + 1, close - open - 1);
        auto afterTarget = remainder.substr(close + 1);
        // Searched after the closing bracket, so a comma inside the address does not split the
        // link. With a "prev" link before a "next" link, the first pass ends at this comma and the
        // second returns the target.
        auto comma = afterTarget.find(',');
        auto parameters = platform::unicode::lowercased(afterTarget.substr(0, comma));
        // The first link whose relations include "next" decides, even when its target is unusable.
        if (parameters.find("rel=") != std::string::npos && relationsIncludeNext(parameters)) {
            return platform::net::Url::parse(target);
        }
        remainder = comma == std::string_view::npos ? std::string_view{} : afterTarget.substr(comma + 1);
    }
    return std::nullopt;
}

// "120" gives 120 seconds, and a date 30 seconds after `now` gives 30. Negative numbers and past
// dates give 0, and text that is neither gives nullopt, so the caller has no delay to pass on.
std::optional<double> HFClient::retryAfter(const platform::net::HttpResponse& response,
                                           std::chrono::system_clock::time_point now) {
    auto field = response.value("Retry-After");
    if (!field) return std::nullopt;
    if (auto seconds = platform::parseDouble(*field)) return std::max(0.0, *seconds);
    if (auto date = platform::net::parseHttpDate(*field)) {
        // In floating seconds: the difference of two far-apart clock values overflows nanoseconds.
        using Seconds = std::chrono::duration<double>;
        return std::max(0.0, Seconds(date->time_since_epoch()).count() - Seconds(now.time_since_epoch()).count());
    }
    return std::nullopt;
}

bool HFClient::looksLikeHTML(std::span<const std::uint8_t> body) {
    // Repairs the UTF-8 first, since the body may be binary or cut inside a character. Trimming
    // and lowercasing then let a "<!DOCTYPE HTML" after blank lines match.
    auto text = platform::unicode::lowercased(platform::unicode::trimmed(platform::unicode::sanitizeUtf8(head(body))));
    return text.starts_with("<!doctype html") || text.starts_with("<html") || text.starts_with("<?xml");
}

void HFClient::validateJSONResponse(std::span<const std::uint8_t> body, const std::string& path) {
    std::optional<std::string> start;
    // Stays unset when the first 512 bytes are not valid UTF-8, which a cut character alone can
    // cause. looksLikeHTML still decides then, and the error carries an empty snippet.
    if (auto bytes = head(body); platform::unicode::isValidUtf8(bytes)) start = platform::unicode::trimmed(bytes);
    // Stricter than looksLikeHTML: no JSON text starts with "<", so any markup is refused.
    if ((start && start->starts_with('<')) || looksLikeHTML(body)) {
        throw DownloadError::htmlErrorResponse(path, start ? platform::unicode::graphemePrefix(*start, 100) : "");
    }
}

} // namespace norvox
