/*
 * Runs ModelHub's load-and-recover path against a fake hub that serves one compiled bundle from a
 * temporary repository folder. The tests damage the served copy, the cached copy or the file
 * system, call loadWithRecovery or loadModels, and judge the result by how often the loader ran,
 * what was logged and how many requests reached the hub. Log entries and requests pile up over a
 * test, so a later count includes what earlier steps caused unless the log is cleared in between.
 * Damage on the hub survives a new download, while damage in the cache is cured by one.
 */
#include "Norvox/Hub/ModelHub.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelCache.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/FakeModels.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

using norvox::DownloadError;
using norvox::ModelHub;
using norvox::Repo;
namespace fs = std::filesystem;

namespace {

using platform::files::FaultInjectingFileSystem;

// Faults that make `folder` behave like a folder marked immutable: nothing directly inside it
// can be created, removed or renamed, and the folder itself cannot be moved.
void makeImmutable(FaultInjectingFileSystem& files, const fs::path& folder) {
    using Operation = FaultInjectingFileSystem::Operation;
    // The matcher covers direct children but not deeper paths, so files inside a subfolder can
    // still be deleted. The purge test depends on that to get a bundle emptied but not removed.
    const auto inside = FaultInjectingFileSystem::directlyIn(folder);
    for (auto operation : {Operation::remove, Operation::rename, Operation::createDirectory})
        files.inject({.operation = operation, .error = EPERM, .matches = inside});
    // The folder is not its own child, so `inside` does not match it. Without this rule a purge
    // could still move the whole folder aside.
    files.inject({.operation = Operation::rename, .error = EPERM, .matches = FaultInjectingFileSystem::is(folder)});
    // Opening is refused just for paths where nothing exists yet, which blocks creating files
    // while those already there can still be opened. symlink_status does not follow links, so a
    // dangling link counts as existing.
    files.inject({.operation = Operation::open, .error = EPERM, .matches = [inside](const fs::path& path) {
                      return inside(path) && !fs::exists(fs::symlink_status(path));
                  }});
}

// This must stay equal to the stem given to writeCompiled plus the ".mlmodelc" extension, because
// the tests look for the served and the cached bundle under this name.
constexpr const char* bundle = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

// A cache for Repo::vad, whose one required model is `bundle`, served by the fake hub.
class LoadWithRecoveryTest : public hubtest::HubTest {
protected:
    // The override sends requests for Repo::vad to the one repository the fake hub serves. Without
    // it they would name a repository the hub was not given.
    void SetUp() override {
        writeGoodBundle();
        startHub();
        norvox::ModelRegistry::setRepoOverrides({{norvox::remotePath(Repo::vad), hubtest::repoPath}});
    }

    // Also mends the hub in the middle of a test, since it writes to the same path that
    // breakServedBundle damages.
    void writeGoodBundle() {
        testsupport::FakeModel("identity")
            .input("x", "float32", {1, 2})
            .output("y", "float32", {1, 2})
            .writeCompiled(repo.path(), "silero-vad-unified-256ms-v6.2.1");
    }
    // Damages the hub's copy, not the cached one: a download then succeeds as a transfer and the
    // fault shows up when the bundle is loaded.
    void breakServedBundle() {
        testsupport::damageBundle(repo.path() / bundle, testsupport::BundleDamage::garbageManifest);
    }

    fs::path models() const { return home.path() / "Models"; }
    fs::path folder() const { return models() / "silero-vad"; }
    // The tests count one matching request per full download of the bundle, so 2 means that it was
    // fetched twice.
    std::size_t bundleRequests() const {
        return hub->requestsContaining("/resolve/main/" + std::string(bundle)).size();
    }
    // Purges are counted by their log line, so a change to that wording in ModelHub must be made
    // here too.
    std::size_t purges() const { return log.messagesContaining("Deleting cache and re-downloading\u2026").size(); }

    // Reads straight from the cache without asking the hub. On a garbage manifest it throws, and
    // that is what sets off the recovery.
    std::shared_ptr<platform::coreml::MLModel> loadBundle() {
        return platform::coreml::MLModel::load(folder() / bundle);
    }
};

} // namespace

TEST_F(LoadWithRecoveryTest, ACorruptBundleIsPurgedAndDownloadedOnce) {
    breakServedBundle();
    int calls = 0;
    auto model = ModelHub::loadWithRecovery(Repo::vad, models(), {bundle}, {}, [&] {
        // The bad copy is already in the cache when this runs, so mending the hub cannot save the
        // first load. It decides what the download after the purge brings.
        if (++calls == 1) writeGoodBundle(); // the hub is mended while the bad copy fails to load
        return loadBundle();
    });
    EXPECT_TRUE(model);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(purges(), 1u);
    // One request fetched the corrupt copy into the empty cache and one replaced it after the
    // purge.
    EXPECT_EQ(bundleRequests(), 2u);
    EXPECT_TRUE(
        log.contains("Models missing or incomplete in cache at " + folder().string() + ": [\"" + bundle + "\"]"));
    EXPECT_TRUE(log.contains("First load failed: "));

    // Second round on the repaired cache: the loader runs once and the request count stays at 2,
    // so nothing was downloaded.
    calls = 0;
    ModelHub::loadWithRecovery(Repo::vad, models(), {bundle}, {}, [&] {
        ++calls;
        return loadBundle();
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.contains("Found silero-vad locally, no download needed"));
    EXPECT_EQ(bundleRequests(), 2u);
}

TEST_F(LoadWithRecoveryTest, AnAlwaysCorruptBundleEndsWithTheDiagnosisAndTheSecondError) {
    breakServedBundle();
    int calls = 0;
    try {
        ModelHub::loadWithRecovery(Repo::vad, models(), {bundle}, {}, [&] {
            ++calls;
            return loadBundle();
        });
        FAIL();
    } catch (const platform::PlatformError& error) {
        // The error that leaves loadWithRecovery is the loader's own, not one that wraps it or
        // speaks of the download.
        EXPECT_EQ(error.domain(), "com.apple.CoreML");
    }
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(purges(), 1u);
    // The damage was done on the hub, so the cached sizes equal the published ones. A size check
    // cannot tell such a bundle from a good one, and the message therefore advises against
    // downloading again.
    EXPECT_TRUE(log.contains("Load still failing but all 1 required silero-vad files match their published HuggingFace "
                             "sizes \u2014 the download is intact and re-downloading cannot fix this."));
}

TEST_F(LoadWithRecoveryTest, ATruncatedCacheIsNamedByTheDiagnosis) {
    // Nothing has been downloaded yet, so the manifest is absent and counts as 0 bytes. The
    // expected text stops after "(0/" to stay independent of the manifest's real size.
    ModelHub::logLoadFailureSizeDiagnosis(Repo::vad, models(), {bundle}, platform::CancellationToken::none(),
                                          ModelHub::standard());
    EXPECT_TRUE(log.contains("Load still failing and 1 silero-vad file(s) are smaller than their published HuggingFace "
                             "size \u2014 the cache is truncated; clear it (ModelHub.clearCache) and re-download: " +
                             std::string(bundle) + "/coremldata.bin (0/"));
    // The log is emptied first so that an empty log afterwards proves that the offline hub gives
    // no diagnosis at all.
    log.clear();
    ModelHub::logLoadFailureSizeDiagnosis(Repo::vad, models(), {bundle}, platform::CancellationToken::none(),
                                          offlineHub);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(LoadWithRecoveryTest, FailuresThatAPurgeCannotCureKeepTheCache) {
    // Fills the cache first, so that the failures below come from the loader alone and there is
    // something to preserve.
    ModelHub::loadWithRecovery(Repo::vad, models(), {bundle}, {}, [&] { return loadBundle(); });
    struct Case {
        std::exception_ptr error;
        const char* line;
    };
    // Each error is paired with the log line that explains why the cache is kept: the first is
    // treated as a passing network failure, the second as a cancellation.
    const Case cases[] = {
        {std::make_exception_ptr(platform::PlatformError(platform::ErrorDomain::url, -1001)),
         "Load failed with transient network error; preserving model cache for resume."},
        {std::make_exception_ptr(platform::PlatformError(platform::ErrorDomain::url, -999)),
         "Load cancelled; preserving model cache."},
    };
    for (const auto& c : cases) {
        int calls = 0;
        EXPECT_THROW(ModelHub::loadWithRecovery(Repo::vad, models(), {bundle}, {},
                                                [&] {
                                                    ++calls;
                                                    std::rethrow_exception(c.error);
                                                }),
                     platform::PlatformError);
        // A single call shows that the loader is not tried again after such an error.
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(log.contains(c.line));
    }
    // Nothing required means nothing to download again: the cache stays.
    int calls = 0;
    EXPECT_THROW(ModelHub::loadWithRecovery(Repo::vad, models(), {}, {},
                                            [&] {
                                                ++calls;
                                                throw std::runtime_error("cannot run here");
                                            }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(purges(), 0u);
    EXPECT_TRUE(fs::exists(folder() / bundle));
}

TEST_F(LoadWithRecoveryTest, OfflineModeWithAMissingFileMakesNoRequest) {
    norvox::ModelLoadOptions offline;
    offline.hub = &offlineHub;
    try {
        // The loader does nothing and would succeed, so the exception must come from the check for
        // missing files that precedes it.
        ModelHub::loadWithRecovery(Repo::vad, models(), {bundle}, offline, [] {});
        FAIL();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::modelMissing);
        EXPECT_EQ(error.repo(), "silero-vad");
        EXPECT_EQ(error.missing(), std::vector<std::string>{bundle});
    }
    EXPECT_THROW(
        ModelHub::loadModels(Repo::vad, {bundle}, models(), platform::coreml::MLComputeUnits::cpuOnly, offline),
        DownloadError);
    EXPECT_TRUE(
        log.contains("Offline mode: required models missing at " + folder().string() + ": [\"" + bundle + "\"]"));
    EXPECT_TRUE(log.contains("Offline mode: load failed and re-download blocked. "));
    // The fake hub has been running since SetUp, so an empty list covers both offline calls above.
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(LoadWithRecoveryTest, LoadModelsReportsMonotoneProgressToTheEnd) {
    std::mutex mutex;
    std::vector<norvox::DownloadProgress> reports;
    norvox::ModelLoadOptions options;
    options.progressHandler = [&](const norvox::DownloadProgress& p) {
        // The lock allows reports to arrive from other threads. The vector is read without it once
        // loadModels has returned.
        std::lock_guard lock(mutex);
        reports.push_back(p);
    };
    // The bundle is named twice on purpose: the result has one entry, but both mentions are
    // compiled and reported. `this->` is needed because the new local `models` already hides the
    // method in its own initializer.
    auto models = ModelHub::loadModels(Repo::vad, {bundle, bundle}, this->models(),
                                       platform::coreml::MLComputeUnits::cpuOnly, options);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models.at(bundle)->configuration().computeUnits(), platform::coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(models.at(bundle)->configuration().allowLowPrecisionAccumulationOnGPU());
    std::vector<double> fractions;
    for (const auto& report : reports)
        fractions.push_back(report.fractionCompleted());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // Guards the index arithmetic below, which would wrap around on a shorter list.
    ASSERT_GE(fractions.size(), 4u);
    // Downloading fills the first half and compiling the second, split evenly over the names
    // given. With two names each adds 0.25, so the run ends 0.5, 0.75, 1.0.
    EXPECT_EQ(fractions[fractions.size() - 3], 0.5);
    EXPECT_EQ(fractions[fractions.size() - 2], 0.75);
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_EQ(reports.back().phase().kind(), norvox::DownloadPhase::Kind::compiling);
    EXPECT_EQ(reports.back().phase().modelName(), "");
    EXPECT_EQ(log.messagesContaining("Compiled model " + std::string(bundle) + " in ").size(), 2u);

    reports.clear();
    auto none = ModelHub::loadModels(Repo::vad, {}, this->models(), platform::coreml::MLComputeUnits::all, options);
    EXPECT_TRUE(none.empty());
    // With no models there is no compile step to report, so the progress jumps from the end of the
    // download half straight to 1.0.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].fractionCompleted(), 0.5);
    EXPECT_EQ(reports[1].fractionCompleted(), 1.0);
}

TEST_F(LoadWithRecoveryTest, ABundleWithoutItsManifestIsRepairedByLoadModels) {
    ModelHub::loadModels(Repo::vad, {bundle}, models(), platform::coreml::MLComputeUnits::all);
    // The bundle folder itself stays, so its presence alone must not count as a complete model.
    fs::remove(folder() / bundle / "coremldata.bin");
    auto repaired = ModelHub::loadModels(Repo::vad, {bundle}, models(), platform::coreml::MLComputeUnits::all);
    EXPECT_EQ(repaired.size(), 1u);
    EXPECT_EQ(purges(), 1u);
    EXPECT_EQ(bundleRequests(), 2u);
}

TEST_F(LoadWithRecoveryTest, WhatAPurgeCouldNotDeleteIsFetchedAgain) {
    ModelHub::loadModels(Repo::vad, {bundle}, models(), platform::coreml::MLComputeUnits::all);
    // Only the cached copy is damaged. The hub still serves a good one, so a second fetch can
    // repair the cache.
    testsupport::damageBundle(folder() / bundle, testsupport::BundleDamage::garbageManifest);
    // The purge can neither move the folder aside nor remove the bundle folder inside it; it only
    // empties the bundle, which still looks present to the next attempt.
    FaultInjectingFileSystem files;
    makeImmutable(files, folder());
    const ModelHub immutable(files,
                             {.registry = {.repoOverrides = {{norvox::remotePath(Repo::vad), hubtest::repoPath}}}});
    norvox::ModelLoadOptions options;
    options.hub = &immutable;

    auto repaired = ModelHub::loadModels(Repo::vad, {bundle}, models(), platform::coreml::MLComputeUnits::all, options);
    EXPECT_EQ(repaired.size(), 1u);
    EXPECT_EQ(purges(), 1u);
    EXPECT_EQ(bundleRequests(), 2u);
    EXPECT_TRUE(log.contains("Failed to delete cache: "));
    EXPECT_TRUE(log.contains("Will attempt to overwrite during re-download"));

    // When the bundle cannot be emptied either, its leftover looks complete; the repair of
    // loadWithRecovery still fetches it again instead of loading it, and reports why it cannot.
    testsupport::damageBundle(folder() / bundle, testsupport::BundleDamage::garbageManifest);
    // These faults join the earlier ones on the same object that `immutable` was built on, so they
    // take effect without a new hub.
    makeImmutable(files, folder() / bundle);
    int calls = 0;
    try {
        ModelHub::loadWithRecovery(Repo::vad, models(), {bundle}, options, [&] {
            ++calls;
            return loadBundle();
        });
        FAIL();
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.code(), EPERM);
    }
    // The second attempt failed while fetching, before the loader could run on the leftover
    // bundle.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(purges(), 2u);
    EXPECT_TRUE(
        log.contains("Models missing or incomplete in cache at " + folder().string() + ": [\"" + bundle + "\"]"));
}

TEST_F(LoadWithRecoveryTest, TwoThreadsLoadingOneRepositoryShareOneDownload) {
    std::atomic<int> loaded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            auto models =
                ModelHub::loadModels(Repo::vad, {bundle}, this->models(), platform::coreml::MLComputeUnits::all);
            if (models.size() == 1) ++loaded;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(loaded.load(), 2);
    // The thread that comes second has to use the first one's finished download instead of
    // starting its own.
    EXPECT_EQ(bundleRequests(), 1u);
    EXPECT_EQ(purges(), 0u);
}
