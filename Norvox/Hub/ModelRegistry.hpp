#pragma once

#include "Norvox/Hub/HubRegistry.hpp"
#include "platform/core/LocalizedError.hpp"
#include "platform/net/SessionConfiguration.hpp"
#include "platform/net/Url.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norvox {

// Where the standard model hub is and how repository paths and revisions are redirected: the
// base address (set in code, else $REGISTRY_URL, else $MODEL_REGISTRY_URL, else the public hub),
// repository and revision overrides, the hub's address builders and the proxies from
// $https_proxy / $http_proxy. Static members only: each is the standard hub's HubRegistry
// (ModelHub::standard().registry()), guarded by its lock, so any thread may read the settings
// while the host assigns them. A hub of its own carries its own registry; code that points the
// standard hub elsewhere for a while holds a ScopedSettings, which puts the earlier settings
// back when it ends.
class ModelRegistry {
public:
    ModelRegistry() = delete;

    class Error : public platform::LocalizedError {
    public:
        // An address text that does not parse.
        static Error invalidURL(std::string text) { return Error(std::move(text)); }
        const std::string& text() const { return text_; }

    private:
        explicit Error(std::string text)
            : LocalizedError("Invalid URL construction: " + text), text_(std::move(text)) {}
        std::string text_;
    };

    using Overrides = HubRegistry::Overrides;
    // What the setters below assign.
    using Settings = HubRegistry::Settings;

    // Puts `settings` in force until destroyed, then the settings it replaced, whatever was
    // assigned meanwhile. Scopes nest; end them in the reverse order.
    class ScopedSettings {
    public:
        // No base set in code and no overrides.
        ScopedSettings();
        explicit ScopedSettings(Settings settings);
        ~ScopedSettings();
        ScopedSettings(const ScopedSettings&) = delete;
        ScopedSettings& operator=(const ScopedSettings&) = delete;

    private:
        Settings previous_;
    };

    // Read at every call, used exactly as stored (no slash added or removed).
    static std::string baseURL();
    // Sets the base for the rest of the process.
    static void setBaseURL(std::string base);

    // Key: a repository path or a leading part of one; value: its replacement.
    static Overrides repoOverrides();
    static void setRepoOverrides(Overrides overrides);
    // Key as above; value: the revision for every repository the key matches.
    static Overrides revisionOverrides();
    static void setRevisionOverrides(Overrides overrides);

    // The path after the longest matching repository override.
    static std::string mapRepoPath(std::string_view path);
    // The revision of the longest matching revision override, else `defaultRevision`.
    static std::string mapRevision(std::string_view path, std::string_view defaultRevision);

    // base + "/api/models/" + mapRepoPath(repo) + "/" + subPath; throws Error when it does not parse.
    static platform::net::Url apiModels(std::string_view repo, std::string_view subPath);
    // base + "/api/datasets/" + dataset + "/" + subPath (no override mapping).
    static platform::net::Url apiDatasets(std::string_view dataset, std::string_view subPath);
    // base + "/" + mapRepoPath(repo) + "/resolve/" + revision + "/" + path.
    static platform::net::Url resolveModel(std::string_view repo, std::string_view path, std::string_view revision);
    // base + "/datasets/" + dataset + "/resolve/" + revision + "/" + path (no override mapping).
    static platform::net::Url resolveDataset(std::string_view dataset, std::string_view path,
                                             std::string_view revision);
    // base + "/datasets/" + dataset + "/resolve/" + revision, as text.
    static std::string resolveDatasetBase(std::string_view dataset, std::string_view revision);

    // Proxies from $https_proxy and $http_proxy (each needs a host and a port); none when
    // neither gives one. Logs each configured proxy, and each unusable value with any user
    // name and password removed.
    static std::optional<platform::net::ConnectionProxyDictionary> configureProxySettings();

private:
    static std::optional<platform::net::ConnectionProxyDictionary> parseProxyURL(const std::string& value,
                                                                                 const std::string& type);
};

} // namespace norvox
