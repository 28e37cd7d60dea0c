/*
 * Joins the base, the repository path and the caller's parts as plain text, and parses that text
 * wherever a Url is returned. The settings are shared state behind one non-recursive mutex: the
 * accessors lock it briefly and hand out copies, and the mapping and address methods work on those
 * copies without holding the lock themselves. Nothing is percent-encoded here, so callers pass
 * parts that are ready for an address.
 */
#include "Norvox/Hub/HubRegistry.hpp"

#include "Norvox/Hub/ModelRegistry.hpp"
#include "platform/core/Environment.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#ifndef NORVOX_DEFAULT_REGISTRY_URL
#error "NORVOX_DEFAULT_REGISTRY_URL must name the public model hub"
#endif

namespace norvox {
namespace {

// The longest key that equals `path` or is followed in it by "/".
std::optional<std::pair<std::string, std::string>> longestMatch(const HubRegistry::Overrides& overrides,
                                                                std::string_view path) {
    // Sorted longest first, so the first match is the most specific: with the keys "org" and
    // "org/model", the path "org/model/x" finds "org/model". Requiring "/" after the key keeps
    // matches to whole components, so "org/mod" does not match "org/model". Two different keys of
    // equal length cannot both match one path.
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

} // namespace

HubRegistry::HubRegistry() : HubRegistry(Settings{}) {}

HubRegistry::HubRegistry(Settings settings) : settings_(std::move(settings)) {}

std::string HubRegistry::baseURL() const {
    {
        // Presence decides, so a stored empty string is used and hides the environment. The block
        // releases the lock before the environment is read.
        std::lock_guard lock(mutex_);
        if (settings_.baseURL) return *settings_.baseURL;
    }
    if (auto value = platform::Environment::get("REGISTRY_URL")) return *value;
    if (auto value = platform::Environment::get("MODEL_REGISTRY_URL")) return *value;
    return NORVOX_DEFAULT_REGISTRY_URL;
}

void HubRegistry::setBaseURL(std::string base) {
    std::lock_guard lock(mutex_);
    settings_.baseURL = std::move(base);
}

HubRegistry::Overrides HubRegistry::repoOverrides() const {
    std::lock_guard lock(mutex_);
    return settings_.repoOverrides;
}

void HubRegistry::setRepoOverrides(Overrides overrides) {
    std::lock_guard lock(mutex_);
    settings_.repoOverrides = std::move(overrides);
}

HubRegistry::Overrides HubRegistry::revisionOverrides() const {
    std::lock_guard lock(mutex_);
    return settings_.revisionOverrides;
}

void HubRegistry::setRevisionOverrides(Overrides overrides) {
    std::lock_guard lock(mutex_);
    settings_.revisionOverrides = std::move(overrides);
}

HubRegistry::Settings HubRegistry::exchange(Settings settings) {
    std::lock_guard lock(mutex_);
    // Reading and replacing under one lock means no other thread's assignment can fall between
    // them and be lost.
    return std::exchange(settings_, std::move(settings));
}

std::string HubRegistry::mapRepoPath(std::string_view path) const {
    auto match = longestMatch(repoOverrides(), path);
    if (!match) return std::string(path);
    // Only the matched part is replaced, and the result is not mapped again: with "org" mapped to
    // "mirror", "org/model" becomes "mirror/model". After an exact match nothing is left to
    // append.
    return match->second + std::string(path.substr(match->first.size()));
}

std::string HubRegistry::mapRevision(std::string_view path, std::string_view defaultRevision) const {
    // The keys are compared with the repository path, not the revision. The address methods insert
    // the revision they are given, so a pin takes effect only when the caller maps first.
    auto match = longestMatch(revisionOverrides(), path);
    return match ? match->second : std::string(defaultRevision);
}

platform::net::Url HubRegistry::apiModels(std::string_view repo, std::string_view subPath) const {
    return parsed(baseURL() + "/api/models/" + mapRepoPath(repo) + "/" + std::string(subPath));
}

platform::net::Url HubRegistry::apiDatasets(std::string_view dataset, std::string_view subPath) const {
    return parsed(baseURL() + "/api/datasets/" + std::string(dataset) + "/" + std::string(subPath));
}

platform::net::Url HubRegistry::resolveModel(std::string_view repo, std::string_view path,
                                             std::string_view revision) const {
    return parsed(baseURL() + "/" + mapRepoPath(repo) + "/resolve/" + std::string(revision) + "/" + std::string(path));
}

platform::net::Url HubRegistry::resolveDataset(std::string_view dataset, std::string_view path,
                                               std::string_view revision) const {
    return parsed(resolveDatasetBase(dataset, revision) + "/" + std::string(path));
}

std::string HubRegistry::resolveDatasetBase(std::string_view dataset, std::string_view revision) const {
    return baseURL() + "/datasets/" + std::string(dataset) + "/resolve/" + std::string(revision);
}

} // namespace norvox
