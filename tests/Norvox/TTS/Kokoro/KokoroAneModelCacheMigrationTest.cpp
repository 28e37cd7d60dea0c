/*
 * Runs the cache repair against a temporary models folder and a fake hub, and tells the outcome
 * from version numbers stored in the bundles. setUpCache() puts version 1 in the cache and version
 * 2 on the hub, so version() shows whether a bundle was kept, replaced or put back. repair() then
 * does the work, and the request counts, log lines and anyBackup() show what it fetched and
 * whether it tidied up. setUpCache() has to come first, because it starts the hub and creates the
 * folder that the other helpers read.
 */
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneModelCompatibility.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/Norvox/TTS/Kokoro/KokoroRepo.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/KokoroFixtures.hpp"

#include <thread>

using kokorotest::kokoroRepo;
using norvox::KokoroAneError;
using norvox::KokoroAneModelCacheMigrationCoordinator;
using norvox::Repo;
using testsupport::failureOf;
namespace fixtures = testsupport::kokoro;
namespace fs = std::filesystem;

namespace {

class KokoroAneModelCacheMigrationTest : public hubtest::HubTest {
protected:
    // The hub serves `served` (version "2"); the cache holds version "1" with `cachedUnmarked` legacy.
    void setUpCache(const std::set<std::string>& cachedUnmarked, const std::set<std::string>& servedUnmarked = {}) {
        fixtures::writeKokoroRepository(repo.path(), servedUnmarked, "2");
        startHub();
        hub->addRepository(kokoroRepo, repo.path());
        fs::create_directories(repoDirectory());
        // The flag passed on is inverted: a name in cachedUnmarked is written without the marker,
        // so an empty set gives a cache in which each required bundle is current.
        for (const auto& name : norvox::ModelNames::KokoroAne::requiredCoreMLModels())
            fixtures::writeStageBundle(repoDirectory(), name, !cachedUnmarked.contains(name), "1");
        fixtures::writeVocab(repoDirectory() / "vocab.json");
        fixtures::writeVoicePack(repoDirectory() / "af_heart.bin");
    }
    fs::path models() const { return home.path() / "Models"; }
    fs::path repoDirectory() const { return models() / "kokoro-82m-coreml" / "ANE"; }
    std::string version(const std::string& name) const {
        return platform::files::readText(repoDirectory() / name / "coremldata.bin");
    }
    // The slash after the name limits the count to requests for files inside that bundle.
    std::size_t fetches(const std::string& name) const { return hub->requestsContaining(name + "/").size(); }
    void repair() const {
        // A new coordinator is made for each call, so two repairs share no coordinator object,
        // which matters when they run on two threads.
        KokoroAneModelCacheMigrationCoordinator().repairIfNeeded(Repo::kokoroAne, models(), repoDirectory());
    }
    // Looks at the direct entries of the repository folder, where backups lie beside their bundles
    // under the bundle's name plus this suffix.
    bool anyBackup() const {
        for (const auto& entry : fs::directory_iterator(repoDirectory()))
            if (entry.path().string().ends_with(".pre-flexible-shape-migration")) return true;
        return false;
    }
};

} // namespace

TEST_F(KokoroAneModelCacheMigrationTest, CurrentBundlesAreLeftAloneWithoutTrafficOrLogLines) {
    setUpCache({});
    repair();
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(log.contains("Kokoro ANE"));
    EXPECT_EQ(version("KokoroAlbert.mlmodelc"), "{\"version\": 1}");
}

TEST_F(KokoroAneModelCacheMigrationTest, LegacyBundlesAreReplacedInNameOrderAndTheirBackupsRemoved) {
    setUpCache({"KokoroNoise_v2.mlmodelc", "KokoroAlbert.mlmodelc"});
    fs::remove(repoDirectory() / "KokoroTail_v2.mlmodelc" / "model.mil"); // a missing program counts as legacy
    repair();
    EXPECT_TRUE(log.contains("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: "
                             "KokoroAlbert.mlmodelc, KokoroNoise_v2.mlmodelc, KokoroTail_v2.mlmodelc"));
    EXPECT_TRUE(log.contains("Kokoro ANE flexible-shape cache migration completed"));
    for (const char* name : {"KokoroAlbert.mlmodelc", "KokoroNoise_v2.mlmodelc", "KokoroTail_v2.mlmodelc"})
        EXPECT_EQ(version(name), "{\"version\": 2}") << name;
    // This bundle was written with the marker, so it keeps version 1 and causes no request
    // although the hub offers version 2.
    EXPECT_EQ(version("KokoroVocoder.mlmodelc"), "{\"version\": 1}");
    EXPECT_EQ(fetches("KokoroVocoder.mlmodelc"), 0u);
    EXPECT_FALSE(anyBackup());
}

TEST_F(KokoroAneModelCacheMigrationTest, ReplacementsStillLegacyPutTheOriginalsBack) {
    // The bundle lacks the marker both in the cache and on the hub, so the download succeeds but
    // the check of the replacement fails. Version 1 afterwards proves that the original came back,
    // since the rejected replacement carried version 2.
    setUpCache({"KokoroAlbert.mlmodelc"}, {"KokoroAlbert.mlmodelc"});
    EXPECT_EQ(failureOf<KokoroAneError>([&] { repair(); }),
              "KokoroAne download failed: Replacement bundles still lack FlexibleShapeInformation: "
              "KokoroAlbert.mlmodelc");
    EXPECT_EQ(version("KokoroAlbert.mlmodelc"), "{\"version\": 1}");
    EXPECT_FALSE(anyBackup());

    // A failed download rolls back too, and its error passes through.
    hub->scriptFile("ANE/KokoroAlbert.mlmodelc/model.mil", {testsupport::FakeHub::Fault::withStatus(404)});
    // The rollback left the legacy bundle in place, so this second repair tries the download again
    // and now meets the 404.
    EXPECT_ANY_THROW(repair());
    EXPECT_EQ(version("KokoroAlbert.mlmodelc"), "{\"version\": 1}");
    EXPECT_FALSE(anyBackup());
}

TEST_F(KokoroAneModelCacheMigrationTest, LeftoverBackupsAreResolvedBeforeTheRepair) {
    setUpCache({});
    // Beside a current bundle the backup is stale; beside a missing one it is restored.
    const auto backup = [&](const std::string& name) {
        return repoDirectory() / (name + ".pre-flexible-shape-migration");
    };
    // Version 0 marks the stale backup: it would show up in version() if the repair wrongly
    // preferred it to the current bundle. It is built in a separate folder because
    // writeStageBundle() uses the bundle's own name, and is then renamed into place.
    fixtures::writeStageBundle(repoDirectory().parent_path() / "old", "KokoroVocoder.mlmodelc", false, "0");
    fs::rename(repoDirectory().parent_path() / "old" / "KokoroVocoder.mlmodelc", backup("KokoroVocoder.mlmodelc"));
    // The rename leaves the backup with no bundle beside it, as if a migration had stopped
    // halfway.
    fs::rename(repoDirectory() / "KokoroTail_v2.mlmodelc", backup("KokoroTail_v2.mlmodelc"));
    // Version 3 goes into the backup and version 4 into the legacy bundle, so the version read at
    // the end names the one that won.
    fixtures::writeStageBundle(repoDirectory(), "KokoroAlignment.mlmodelc", true, "3");
    fs::copy(repoDirectory() / "KokoroAlignment.mlmodelc", backup("KokoroAlignment.mlmodelc"),
             fs::copy_options::recursive);
    fs::remove_all(repoDirectory() / "KokoroAlignment.mlmodelc");
    fixtures::writeStageBundle(repoDirectory(), "KokoroAlignment.mlmodelc", false, "4"); // a legacy bundle in place

    repair();
    EXPECT_EQ(version("KokoroVocoder.mlmodelc"), "{\"version\": 1}");
    EXPECT_EQ(version("KokoroTail_v2.mlmodelc"), "{\"version\": 1}");
    EXPECT_TRUE(log.contains("Recovered interrupted Kokoro ANE cache migration for KokoroTail_v2.mlmodelc"));
    EXPECT_FALSE(log.contains("Recovered interrupted Kokoro ANE cache migration for KokoroVocoder.mlmodelc"));
    EXPECT_EQ(version("KokoroAlignment.mlmodelc"), "{\"version\": 3}"); // the backup replaced the legacy bundle
    EXPECT_FALSE(anyBackup());
    // Once the backups are resolved the bundles are all current, so the repair has nothing left to
    // download.
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(KokoroAneModelCacheMigrationTest, TwoRepairsStartedTogetherDownloadOnce) {
    setUpCache({"KokoroProsody_v2.mlmodelc"});
    std::thread first([&] { repair(); });
    std::thread second([&] { repair(); });
    first.join();
    second.join();
    // One file of the bundle stands for the whole download. A count of 2 would mean that the
    // second repair did not wait for the first and then find a current bundle.
    EXPECT_EQ(hub->requestsContaining("KokoroProsody_v2.mlmodelc/model.mil").size(), 1u);
    EXPECT_EQ(version("KokoroProsody_v2.mlmodelc"), "{\"version\": 2}");
    EXPECT_EQ(log.messagesContaining("Replacing legacy Kokoro ANE bundles").size(), 1u);
}
