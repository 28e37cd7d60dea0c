#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/HFTreeLister.hpp"
#include "Norvox/Hub/HubRegistry.hpp"
#include "Norvox/Hub/ModelDownloadOptions.hpp"
#include "Norvox/Hub/ModelLoadOptions.hpp"
#include "Norvox/Hub/RemoteFile.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Hub/SubdirectoryDownloadOptions.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/core/Sleeper.hpp"
#include "platform/coreml/MLComputeUnits.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/net/Session.hpp"
#include "platform/net/Url.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform::coreml {
class MLModel;
}

namespace norvox {

// The model hub: how every loader of the package turns a hub repository into a local,
// validated cache folder below the models root and loads its models with exactly one
// purge-and-download repair, plus the offline switch, cache clearing and small-file fetches.
//
// A ModelHub object is the environment a load runs in: the file system every cache read, write
// and removal goes to, the registry that forms its addresses (base address, repository and
// revision overrides), its offline switch, the session its requests go through, the sleeper of
// its retry waits and the clock of its Retry-After dates. standard() is the process default:
// the real file system, ModelRegistry's settings, the package-wide offline switch, the shared
// session. A manager's options name the hub to use, null meaning the standard one, so a test
// hands a manager a hub of its own (a fault-injecting file system, a registry pointing at a
// loopback hub, offline) instead of steering process state. The static operations take their
// hub from their options. Everything may be called from any thread. Work on one repository
// folder (download, load, repair) is serialised by RepositoryLock, so concurrent loads of one
// repository wait for each other instead of deleting each other's files.
class ModelHub {
public:
    // What a hub works with besides its file system; the session, sleeper and clock must
    // outlive the hub.
    struct Settings {
        HubRegistry::Settings registry{};
        bool offline = false;
        const platform::net::Session* session = nullptr;  // null: the shared hub session
        platform::Sleeper* sleeper = nullptr;             // null: the retry waits' process sleeper
        const platform::dispatch::Clock* clock = nullptr; // null: the system clock
    };

    // `files` must outlive the hub.
    explicit ModelHub(platform::files::FileSystem& files);
    ModelHub(platform::files::FileSystem& files, Settings settings);
    ModelHub(const ModelHub&) = delete;
    ModelHub& operator=(const ModelHub&) = delete;

    // The process default.
    static const ModelHub& standard();
    // `hub`, or the standard hub when null (the default of every manager's options).
    static const ModelHub& orStandard(const ModelHub* hub) { return hub ? *hub : standard(); }
    // The standard hub's registry, which ModelRegistry's setters assign.
    static HubRegistry& standardRegistry();

    platform::files::FileSystem& fileSystem() const { return files_; }
    const HubRegistry& registry() const { return registry_; }
    // While on, every network path of this hub throws DownloadError::networkDisabled before any request.
    bool isOffline() const { return offline_.load(); }
    void setOffline(bool offline) { offline_.store(offline); }
    const platform::net::Session& httpSession() const;
    platform::Sleeper& sleeper() const;
    const platform::dispatch::Clock& clock() const;

    // The hub's options for one load or download: the hub itself, the caller's progress,
    // cancellation and variant.
    ModelLoadOptions loadOptions(ProgressHandler progressHandler, platform::CancellationToken cancellation,
                                 std::optional<std::string> variant = std::nullopt) const;
    // Sets "Authorization: Bearer <token>" when there is a token and the request goes to this
    // hub's own origin (as HFClient::authorize for the standard hub).
    void authorize(platform::net::Request& request) const;
    // fetchFile and fetchWithAuth through this hub.
    std::vector<std::uint8_t> fetchBytes(const platform::net::Url& url, const std::string& description, int maxAttempts,
                                         double minBackoff, const platform::CancellationToken& token) const;
    platform::net::Session::DataResult fetchAuthorized(const platform::net::Url& url,
                                                       const platform::CancellationToken& token) const;

    using ModelMap = std::map<std::string, std::shared_ptr<platform::coreml::MLModel>>;

    // The package-wide offline switch: the standard hub's.
    static bool offlineMode();
    static void setOfflineMode(bool offline);

    // The standard hub's session.
    static const platform::net::Session& session();

    // Through the standard hub: the bytes of one address, with the retry policy and the checks that refuse error pages
    // and empty bodies.
    static std::vector<std::uint8_t>
    fetchFile(const platform::net::Url& url, const std::string& description, int maxAttempts, double minBackoff,
              const platform::CancellationToken& token = platform::CancellationToken::none());
    // One authorised request; body and response come back unchecked.
    static platform::net::Session::DataResult
    fetchWithAuth(const platform::net::Url& url,
                  const platform::CancellationToken& token = platform::CancellationToken::none());

    // The files `repo` needs (plus additional names) into `to`/folderName(repo), one after
    // another, then checks every required name is present.
    static void download(Repo repo, const std::filesystem::path& to, const ModelDownloadOptions& options = {});
    // Every file below `subdirectory` of the hub repository into `to`/<its repository path>,
    // up to maxConcurrentFiles at once; the first failure cancels the rest.
    static void downloadSubdirectory(Repo repo, const std::string& subdirectory, const std::filesystem::path& to,
                                     const SubdirectoryDownloadOptions& options = {});
    // Removes `directory`/folderName(repo) (of the standard hub); a missing folder is an error.
    static void clearCache(Repo repo, const std::filesystem::path& directory);
    // Removes every model cache ("Norvox/Models" in the data folder) and "~/.cache/norvox".
    static void clearAllCaches();

    // Makes sure `requiredFiles` are complete in the repository's folder, then runs `load`;
    // a failure that is not offline, a cancellation or a transient network fault purges the
    // folder, downloads again and runs `load` once more. `load` runs at most twice.
    template <typename Load>
    static auto loadWithRecovery(Repo repo, const std::filesystem::path& directory,
                                 const std::set<std::string>& requiredFiles, const ModelLoadOptions& options,
                                 Load&& load) -> std::invoke_result_t<Load&> {
        using Result = std::invoke_result_t<Load&>;
        if constexpr (std::is_void_v<Result>) {
            loadWithRecoveryErased(repo, directory, requiredFiles, options, [&] { load(); });
        } else {
            std::optional<Result> result;
            loadWithRecoveryErased(repo, directory, requiredFiles, options, [&] { result.emplace(load()); });
            return std::move(*result);
        }
    }
    // After a second failed load: tells a truncated download from a model that cannot run
    // here by comparing local sizes (in the hub's file system) with the listing. Only logs;
    // never throws.
    static void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                            const std::set<std::string>& requiredFiles,
                                            const platform::CancellationToken& token, const ModelHub& hub);

    // The named compiled models of `repo`, loaded with the same single repair cycle.
    static ModelMap loadModels(Repo repo, const std::vector<std::string>& modelNames,
                               const std::filesystem::path& directory, platform::coreml::MLComputeUnits computeUnits,
                               const ModelLoadOptions& options = {});
    // One attempt of loadModels: cache check, download when needed, then validation and
    // loading of each named model.
    static ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                   const std::filesystem::path& directory,
                                   platform::coreml::MLComputeUnits computeUnits, const ModelLoadOptions& options = {});

    // The include rule of the model download: the files of the required names (patterns are
    // "<subPath>/<name>/" or "<name>/"), and the folders that may lead to them.
    static HFTreeLister::Include repoIncludeRule(const std::optional<std::string>& subPath,
                                                 const std::vector<std::string>& patterns);
    // Keeps what `shouldSkip` does not reject (everything without it).
    static HFTreeLister::Include skipRule(std::function<bool(const std::string&)> shouldSkip);
    // Files (never folders) whose last path component is one of `names`.
    static HFTreeLister::Include rootNameRule(std::set<std::string> names);
    // Entries that correspond to something in a legacy folder's bundles or files.
    static HFTreeLister::Include legacyRule(std::optional<std::string> subPath, std::set<std::string> bundles,
                                            std::set<std::string> files);
    // Files (never folders) whose path is one of `paths`.
    static HFTreeLister::Include rootFileRule(std::set<std::string> paths);
    // Required plain files, every file inside a required bundle, and the folders leading to them.
    static HFTreeLister::Include requiredFilesRule(std::set<std::string> targets);

private:
    platform::files::FileSystem& files_;
    HubRegistry registry_;
    std::atomic<bool> offline_;
    const platform::net::Session* session_;
    platform::Sleeper* sleeper_;
    const platform::dispatch::Clock* clock_;

    static ModelHub& standardHub();

    // The revision `repo` is fetched at through this hub: its registry's revision override,
    // else the package's pin.
    std::string revisionOf(Repo repo) const;

    static const AppLogger& logger();

    // Logs why a failed first attempt must not be repaired (offline, cancelled, transient)
    // and gives false; true when a purge and a fresh download may cure it.
    static bool mayRepair(const ModelHub& hub, const std::exception_ptr& error);
    // Whether the folder's revision marker lets its present files count for `revision`.
    static bool markerAccepts(platform::files::FileSystem& files, const std::filesystem::path& folder,
                              const std::string& revision);
    // ["a", "b"]
    static std::string listLiteral(const std::vector<std::string>& names);
    // Refuses names that could leave the cache folder (they come from callers' variant texts).
    static void requireSafeNames(const std::set<std::string>& names);

    // loadModelsOnce; with `replaceExistingFiles` every wanted file is fetched again even when
    // present (after a purge that left something behind).
    static ModelMap loadModelsAttempt(Repo repo, const std::vector<std::string>& modelNames,
                                      const std::filesystem::path& directory,
                                      platform::coreml::MLComputeUnits computeUnits, const ModelLoadOptions& options,
                                      bool replaceExistingFiles);
    static void loadWithRecoveryErased(Repo repo, const std::filesystem::path& directory,
                                       const std::set<std::string>& requiredFiles, const ModelLoadOptions& options,
                                       const std::function<void()>& load);
    static std::vector<RemoteFile> filesForLegacyAdoption(const ModelHub& hub, const std::vector<RemoteFile>& files,
                                                          const std::filesystem::path& folder, Repo repo,
                                                          const std::string& revision,
                                                          const std::optional<std::string>& subPath,
                                                          bool includeRepoRootFiles, const HFTreeLister::Fetch& fetch);
};

} // namespace norvox
