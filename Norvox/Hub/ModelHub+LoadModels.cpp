/*
 * Loads models from a repository's local folder and downloads them first when needed. loadModels
 * wraps the work in one repair: if the first attempt fails in a way that may be repaired, it
 * purges the folder and tries a second time. Each attempt decides what is absent, downloads or
 * refuses, and then loads the requested models in order. All these steps take the lock on the same
 * folder again while the outer call holds it, so the lock must allow nesting.
 */
#include "Norvox/Hub/ModelHub.hpp"

#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/SystemInfo.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelCache.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Hub/RepositoryLock.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"

#include <chrono>

namespace norvox {
namespace fs = std::filesystem;

// One attempt without repair, which keeps the files already in place.
ModelHub::ModelMap ModelHub::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                            const fs::path& directory, platform::coreml::MLComputeUnits computeUnits,
                                            const ModelLoadOptions& options) {
    return loadModelsAttempt(repo, modelNames, directory, computeUnits, options, false);
}

ModelHub::ModelMap ModelHub::loadModelsAttempt(Repo repo, const std::vector<std::string>& modelNames,
                                               const fs::path& directory, platform::coreml::MLComputeUnits computeUnits,
                                               const ModelLoadOptions& options, bool replaceExistingFiles) {
    SystemInfo::logOnce(logger());
    const auto& hub = orStandard(options.hub);
    auto& files = hub.fileSystem();
    const ModelCache cache(files);
    platform::files::createDirectories(files, directory);
    const auto folder = directory / folderName(repo);
    const auto revision = hub.revisionOf(repo);
    const auto standard = ModelNames::getRequiredModelNames(repo, options.variant);
    // `wanted` is everything that must be on disk, while `extra` holds only the names the standard
    // set lacks, because download works out the standard set by itself.
    std::set<std::string> extra, wanted = standard;
    for (const auto& name : modelNames) {
        if (!standard.contains(name)) extra.insert(name);
        wanted.insert(name);
    }
    requireSafeNames(wanted);
    RepositoryLock lock(folder, options.cancellation, files);
    const auto& progress = options.progressHandler;

    // If the marker does not fit the revision, or files are to be replaced, what lies in the
    // folder does not count and every wanted name is treated as absent.
    auto missing = markerAccepts(files, folder, revision) && !replaceExistingFiles
                       ? cache.missingModels(folder, wanted)
                       : std::vector<std::string>(wanted.begin(), wanted.end());
    if (missing.empty()) {
        logger().info("Found " + folderName(repo) + " locally, no download needed");
        // Reports the same halfway point that a download would have ended on, so the loading half
        // starts from 0.5 either way.
        if (progress) progress(DownloadProgress(0.5, DownloadPhase::downloading(0, 0)));
    } else if (hub.isOffline()) {
        logger().error("Offline mode: required models missing at " + folder.string() + ": " + listLiteral(missing));
        throw DownloadError::modelMissing(folderName(repo), missing);
    } else {
        logger().info("Models not found in cache at " + folder.string());
        ModelDownloadOptions download;
        download.variant = options.variant;
        download.additionalModelNames = extra;
        download.config = options.config;
        download.progressHandler = progress;
        download.cancellation = options.cancellation;
        download.replaceExistingFiles = replaceExistingFiles;
        download.hub = &hub;
        ModelHub::download(repo, directory, download);
    }

    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits);
    configuration.setAllowLowPrecisionAccumulationOnGPU(true);
    ModelMap models;
    // Only the names the caller passed are loaded; the other required models are merely kept on
    // disk.
    const auto n = modelNames.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& name = modelNames[i];
        // The layout is checked just before each load, so a bad bundle fails before the model is
        // opened.
        cache.validateCompiledModelLayout(folder / name, name);
        if (progress) {
            // With two models the reports are 0.5 and 0.75, each sent before its load begins; 1.0
            // follows after the last.
            progress(DownloadProgress(0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n),
                                      DownloadPhase::compiling(name)));
        }
        auto start = std::chrono::steady_clock::now();
        auto model = loadModelBundle(folder / name, configuration, options.cancellation);
        double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // A name given twice is loaded twice, and the later model replaces the earlier one in the
        // map.
        models[name] = std::move(model);
        logger().info("Compiled model " + name + " in " + platform::decimalText(milliseconds, 2) +
                      " ms :: " + SystemInfo::summary());
    }
    if (progress) progress(DownloadProgress(1.0, DownloadPhase::compiling("")));
    return models;
}

// Makes at most two attempts. If the second also fails, its error reaches the caller and the first
// is found only in the log.
ModelHub::ModelMap ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                        const fs::path& directory, platform::coreml::MLComputeUnits computeUnits,
                                        const ModelLoadOptions& options) {
    SystemInfo::logOnce(logger());
    const auto folder = directory / folderName(repo);
    auto required = ModelNames::getRequiredModelNames(repo, options.variant);
    required.insert(modelNames.begin(), modelNames.end());
    requireSafeNames(required);
    const auto& hub = orStandard(options.hub);
    auto& files = hub.fileSystem();
    // Held across both attempts and the purge between them, so nobody else who takes this lock can
    // work in the folder while it is half deleted.
    RepositoryLock lock(folder, options.cancellation, files);
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, options);
    } catch (...) {
        auto error = std::current_exception();
        // An error that a fresh download is not expected to cure goes to the caller unchanged,
        // with the cache untouched.
        if (!mayRepair(hub, error)) throw;
        logger().warning("First load failed: " + platform::describe(error));
        logger().info("Deleting cache and re-downloading\u2026");
    }
    // If the purge did not succeed, old files may remain, and a normal download would skip them as
    // complete. The second attempt is therefore told to replace them.
    bool purged = ModelCache(files).purgeCorruptedCache(folder);
    try {
        return loadModelsAttempt(repo, modelNames, directory, computeUnits, options, !purged);
    } catch (...) {
        // A cancelled load says nothing about the files, so the size diagnosis is left out for it.
        if (!RetryPolicy::isCancellation(std::current_exception())) {
            logLoadFailureSizeDiagnosis(repo, directory, required, options.cancellation, hub);
        }
        throw;
    }
}

} // namespace norvox
