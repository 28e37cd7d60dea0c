/*
 * Forwards the static registry calls to the standard hub's HubRegistry, and turns the proxy
 * environment variables into a connection dictionary. No settings are kept here: what a setter
 * assigns lives in that one registry, where later mapping and address calls read it.
 * ScopedSettings swaps the registry's settings on construction and swaps them back on destruction.
 * The proxy calls read the environment anew each time and do not touch the registry.
 */
#include "Norvox/Hub/ModelRegistry.hpp"

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/core/Environment.hpp"

#include <utility>

namespace norvox {
namespace {

// Built at first use, not at program start, so it does not depend on the initialisation order of
// other files; the language lets only one thread construct it.
const AppLogger& registryLogger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// The standard hub's registry, which the static operations read and assign.
HubRegistry& standardRegistry() { return ModelHub::standardRegistry(); }

// The value with any "user:password@" of its authority removed.
std::string redacted(const std::string& value) {
    auto start = value.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    // The authority ends at the first of these, so an '@' in a later path or query does not count.
    auto end = value.find_first_of("/?#", start);
    auto at = value.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return value;
    return value.substr(0, start) + value.substr(at + 1);
}

} // namespace

std::string ModelRegistry::baseURL() { return standardRegistry().baseURL(); }

void ModelRegistry::setBaseURL(std::string base) { standardRegistry().setBaseURL(std::move(base)); }

ModelRegistry::Overrides ModelRegistry::repoOverrides() { return standardRegistry().repoOverrides(); }

void ModelRegistry::setRepoOverrides(Overrides overrides) { standardRegistry().setRepoOverrides(std::move(overrides)); }

ModelRegistry::Overrides ModelRegistry::revisionOverrides() { return standardRegistry().revisionOverrides(); }

void ModelRegistry::setRevisionOverrides(Overrides overrides) {
    standardRegistry().setRevisionOverrides(std::move(overrides));
}

std::string ModelRegistry::mapRepoPath(std::string_view path) { return standardRegistry().mapRepoPath(path); }

std::string ModelRegistry::mapRevision(std::string_view path, std::string_view defaultRevision) {
    return standardRegistry().mapRevision(path, defaultRevision);
}

platform::net::Url ModelRegistry::apiModels(std::string_view repo, std::string_view subPath) {
    return standardRegistry().apiModels(repo, subPath);
}

platform::net::Url ModelRegistry::apiDatasets(std::string_view dataset, std::string_view subPath) {
    return standardRegistry().apiDatasets(dataset, subPath);
}

platform::net::Url ModelRegistry::resolveModel(std::string_view repo, std::string_view path,
                                               std::string_view revision) {
    return standardRegistry().resolveModel(repo, path, revision);
}

platform::net::Url ModelRegistry::resolveDataset(std::string_view dataset, std::string_view path,
                                                 std::string_view revision) {
    return standardRegistry().resolveDataset(dataset, path, revision);
}

std::string ModelRegistry::resolveDatasetBase(std::string_view dataset, std::string_view revision) {
    return standardRegistry().resolveDatasetBase(dataset, revision);
}

std::optional<platform::net::ConnectionProxyDictionary> ModelRegistry::configureProxySettings() {
    platform::net::ConnectionProxyDictionary dictionary;
    for (auto [variable, type] : {std::pair{"https_proxy", "HTTPS"}, std::pair{"http_proxy", "HTTP"}}) {
        auto value = platform::Environment::get(variable);
        if (!value) continue;
        // An unusable value adds nothing but does not stop the other variable from being used.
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

// exchange hands back the settings it replaces, and previous_ holds them until the destructor.
ModelRegistry::ScopedSettings::ScopedSettings(Settings inForce)
    : previous_(standardRegistry().exchange(std::move(inForce))) {}

// Restores by position, not by merging. If an outer scope ended before an inner one, the inner
// destructor would put the outer scope's settings back in force for good.
ModelRegistry::ScopedSettings::~ScopedSettings() { standardRegistry().exchange(std::move(previous_)); }

} // namespace norvox
