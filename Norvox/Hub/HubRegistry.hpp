#pragma once

#include "platform/net/Url.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace norvox {

// The registry settings of one model hub: its base address and how repository paths and
// revisions are redirected (revision pins), with the address builders over them. Every member
// is safe from any thread: the settings are guarded by a lock, so a host may assign them while
// loads read them. ModelRegistry's static operations are this object of the standard hub.
class HubRegistry {
public:
    using Overrides = std::map<std::string, std::string>;

    struct Settings {
        std::optional<std::string> baseURL{}; // none: $REGISTRY_URL, else $MODEL_REGISTRY_URL, else the public hub
        Overrides repoOverrides{};            // key: a repository path or a leading part of one; value: its replacement
        Overrides revisionOverrides{};        // key as above; value: the revision for every repository it matches
    };

    HubRegistry();
    explicit HubRegistry(Settings settings);
    HubRegistry(const HubRegistry&) = delete;
    HubRegistry& operator=(const HubRegistry&) = delete;

    // Read at every call, used exactly as stored (no slash added or removed).
    std::string baseURL() const;
    void setBaseURL(std::string base);
    Overrides repoOverrides() const;
    void setRepoOverrides(Overrides overrides);
    Overrides revisionOverrides() const;
    void setRevisionOverrides(Overrides overrides);
    // Puts `settings` in force and gives the ones they replace.
    Settings exchange(Settings settings);

    // The path after the longest matching repository override.
    std::string mapRepoPath(std::string_view path) const;
    // The revision of the longest matching revision override, else `defaultRevision`.
    std::string mapRevision(std::string_view path, std::string_view defaultRevision) const;

    // base + "/api/models/" + mapRepoPath(repo) + "/" + subPath; throws ModelRegistry::Error
    // when it does not parse.
    platform::net::Url apiModels(std::string_view repo, std::string_view subPath) const;
    // base + "/api/datasets/" + dataset + "/" + subPath (no override mapping).
    platform::net::Url apiDatasets(std::string_view dataset, std::string_view subPath) const;
    // base + "/" + mapRepoPath(repo) + "/resolve/" + revision + "/" + path.
    platform::net::Url resolveModel(std::string_view repo, std::string_view path, std::string_view revision) const;
    // base + "/datasets/" + dataset + "/resolve/" + revision + "/" + path (no override mapping).
    platform::net::Url resolveDataset(std::string_view dataset, std::string_view path, std::string_view revision) const;
    // base + "/datasets/" + dataset + "/resolve/" + revision, as text.
    std::string resolveDatasetBase(std::string_view dataset, std::string_view revision) const;

private:
    mutable std::mutex mutex_;
    Settings settings_; // guarded by mutex_
};

} // namespace norvox
