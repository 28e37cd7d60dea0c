#include "Norvox/Hub/ModelRegistry.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/core/Environment.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#ifndef NORVOX_DEFAULT_REGISTRY_URL
#error "NORVOX_DEFAULT_REGISTRY_URL must name the public model hub"
#endif

namespace norvox {
namespace {

struct State {
    std::mutex mutex;
    ModelRegistry::Settings current;
};

State& settings() {
    static State instance;
    return instance;
}

const AppLogger& registryLogger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// The longest key that equals `path` or is followed in it by "/".
std::optional<std::pair<std::string, std::string>> longestMatch(const ModelRegistry::Overrides& overrides,
                                                                std::string_view path) {
    std::vector<std::pair<std::string, std::string>> entries(overrides.begin(), overrides.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (auto& entry : entries) {
        const auto& key = entry.first;
        if (path == key || (path.starts_with(key) && path.size() > key.size() && path[key.size()] == '/')) {
            return entry;
        }
    }
    return std::nullopt;
}

platform::net::Url parsed(std::string text) {
    auto url = platform::net::Url::parse(text);
    if (!url) throw ModelRegistry::Error::invalidURL(std::move(text));
    return *url;
}

// The value with any "user:password@" of its authority removed.
std::string redacted(const std::string& value) {
    auto start = value.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto end = value.find_first_of("/?#", start);
    auto at = value.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return value;
    return value.substr(0, start) + value.substr(at + 1);
}

} // namespace

std::string ModelRegistry::baseURL() {
    {
        auto& state = settings();
        std::lock_guard lock(state.mutex);
        if (state.current.baseURL) return *state.current.baseURL;
    }
    if (auto value = platform::Environment::get("REGISTRY_URL")) return *value;
    if (auto value = platform::Environment::get("MODEL_REGISTRY_URL")) return *value;
    return NORVOX_DEFAULT_REGISTRY_URL;
}

void ModelRegistry::setBaseURL(std::string base) {
    auto& state = settings();
    std::lock_guard lock(state.mutex);
    state.current.baseURL = std::move(base);
}

ModelRegistry::Overrides ModelRegistry::repoOverrides() {
    auto& state = settings();
    std::lock_guard lock(state.mutex);
    return state.current.repoOverrides;
}

void ModelRegistry::setRepoOverrides(Overrides overrides) {
    auto& state = settings();
    std::lock_guard lock(state.mutex);
    state.current.repoOverrides = std::move(overrides);
}

ModelRegistry::Overrides ModelRegistry::revisionOverrides() {
    auto& state = settings();
    std::lock_guard lock(state.mutex);
    return state.current.revisionOverrides;
}

void ModelRegistry::setRevisionOverrides(Overrides overrides) {
    auto& state = settings();
    std::lock_guard lock(state.mutex);
    state.current.revisionOverrides = std::move(overrides);
}

std::string ModelRegistry::mapRepoPath(std::string_view path) {
    auto match = longestMatch(repoOverrides(), path);
    if (!match) return std::string(path);
    return match->second + std::string(path.substr(match->first.size()));
}

std::string ModelRegistry::mapRevision(std::string_view path, std::string_view defaultRevision) {
    auto match = longestMatch(revisionOverrides(), path);
    return match ? match->second : std::string(defaultRevision);
}

platform::net::Url ModelRegistry::apiModels(std::string_view repo, std::string_view subPath) {
    return parsed(baseURL() + "/api/models/" + mapRepoPath(repo) + "/" + std::string(subPath));
}

platform::net::Url ModelRegistry::apiDatasets(std::string_view dataset, std::string_view subPath) {
    return parsed(baseURL() + "/api/datasets/" + std::string(dataset) + "/" + std::string(subPath));
}

platform::net::Url ModelRegistry::resolveModel(std::string_view repo, std::string_view path,
                                               std::string_view revision) {
    return parsed(baseURL() + "/" + mapRepoPath(repo) + "/resolve/" + std::string(revision) + "/" + std::string(path));
}

platform::net::Url ModelRegistry::resolveDataset(std::string_view dataset, std::string_view path,
                                                 std::string_view revision) {
    return parsed(resolveDatasetBase(dataset, revision) + "/" + std::string(path));
}

std::string ModelRegistry::resolveDatasetBase(std::string_view dataset, std::string_view revision) {
    return baseURL() + "/datasets/" + std::string(dataset) + "/resolve/" + std::string(revision);
}

std::optional<platform::net::ConnectionProxyDictionary> ModelRegistry::configureProxySettings() {
    platform::net::ConnectionProxyDictionary dictionary;
    for (auto [variable, type] : {std::pair{"https_proxy", "HTTPS"}, std::pair{"http_proxy", "HTTP"}}) {
        auto value = platform::Environment::get(variable);
        if (!value) continue;
        if (auto entries = parseProxyURL(*value, type)) dictionary.insert(entries->begin(), entries->end());
    }
    if (dictionary.empty()) return std::nullopt;
    return dictionary;
}

std::optional<platform::net::ConnectionProxyDictionary> ModelRegistry::parseProxyURL(const std::string& value,
                                                                                     const std::string& type) {
    auto url = platform::net::Url::parse(value);
    if (!url || url->host().empty() || !url->port()) {
        registryLogger().warning("Invalid " + type + " proxy URL: " + redacted(value));
        return std::nullopt;
    }
    registryLogger().info("Configured " + type + " proxy: " + url->host() + ":" + std::to_string(*url->port()));
    namespace Key = platform::net::ProxyKey;
    bool https = type == "HTTPS";
    return platform::net::ConnectionProxyDictionary{
        {https ? Key::httpsEnable : Key::httpEnable, true},
        {https ? Key::httpsProxy : Key::httpProxy, url->host()},
        {https ? Key::httpsPort : Key::httpPort, static_cast<long>(*url->port())},
    };
}

ModelRegistry::ScopedSettings::ScopedSettings() : ScopedSettings(Settings{}) {}

ModelRegistry::ScopedSettings::ScopedSettings(Settings inForce) {
    auto& state = settings();
    std::lock_guard lock(state.mutex);
    previous_ = std::exchange(state.current, std::move(inForce));
}

ModelRegistry::ScopedSettings::~ScopedSettings() {
    auto& state = settings();
    std::lock_guard lock(state.mutex);
    state.current = std::move(previous_);
}

} // namespace norvox
