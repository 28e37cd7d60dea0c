/*
 * Runs loading, downloading and validation of a v2 speech model bundle against a fake hub and real
 * folders. SetUp writes a bundle into the hub's repository, and the calls under test fetch it into
 * a cache folder below a temporary home. The tests then compare the returned models, the log text,
 * the number of hub requests and the files left on disk. Several of them first fill the cache with
 * a good download and then damage or remove something in it. One test goes without the hub and
 * loads from a local folder.
 */
#include "Norvox/ASR/TDT/AsrModels.hpp"
#include "Norvox/ASR/TDT/AsrModelsError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/TdtFakes.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::files::FaultInjectingFileSystem;

// Relative to the bundle's root, so the same text finds the file on disk and names it in the hub's
// scripts and request list.
constexpr const char* jointManifest = "JointDecision.mlmodelc/coremldata.bin";

// A v2 bundle served by the fake hub as its own repository, loaded into <home>/Models.
class ModelLoadingTest : public hubtest::HubTest {
protected:
    // The hub has to be running before the registry variable is set, because its base URL comes
    // from the running instance.
    void SetUp() override {
        testsupport::tdt::writeTdtBundle(repo.path(), testsupport::tdt::specFor(AsrModelVersion::v2));
        testsupport::FakeHub::Options options;
        options.contentIds = false; // faults below replace served bytes
        hub = std::make_unique<testsupport::FakeHub>(options);
        hub->addRepository(remotePath(Repo::parakeetV2), repo.path());
        setEnvironment("REGISTRY_URL", hub->baseUrl());
    }
    // The last component has to be the v2 folder name: load and download keep the parent of the
    // path they get and put the version's own folder below it.
    fs::path bundle() const { return home.path() / "Models" / "parakeet-tdt-0.6b-v2"; }
    // Counts by log text. If the wording of that message changes, this returns 0 and the check
    // that offline mode purges nothing would pass without proving anything.
    std::size_t purges() const { return log.messagesContaining("Deleting cache and re-downloading\u2026").size(); }
};

// The cache starts out empty, so this first load also downloads the bundle.
TEST_F(ModelLoadingTest, LoadsEachModelWithItsComputeUnits) {
    const auto models = AsrModels::load(bundle(), AsrModelVersion::v2);
    EXPECT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint);
    EXPECT_FALSE(models.ctcHead);
    // Equal to the v2 blank ID: the tokens take the IDs 0 to 1023 and the blank comes right after
    // them.
    EXPECT_EQ(models.vocabulary.size(), 1024u);
    EXPECT_EQ(models.preprocessor->configuration().computeUnits(), MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.joint->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(log.contains("Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
    EXPECT_TRUE(log.contains("Loaded Encoder.mlmodelc with compute units: cpuAndNeuralEngine"));
    EXPECT_TRUE(log.contains("Loaded JointDecision.mlmodelc"));
    EXPECT_TRUE(log.contains("Successfully loaded all ASR models with optimized compute units"));
    EXPECT_TRUE(AsrModels::modelsExist(bundle(), AsrModelVersion::v2, ParakeetEncoderPrecision::int8));

    // An encoder override applies to the encoder only.
    AsrModels::LoadOptions options;
    options.encoderComputeUnits = MLComputeUnits::cpuAndGPU;
    EXPECT_EQ(AsrModels::load(bundle(), AsrModelVersion::v2, options).encoder->configuration().computeUnits(),
              MLComputeUnits::cpuAndGPU);
}

// For std::filesystem a path ending in "/" has an empty last component and one ending in "/." has
// ".". Swapping just that component for the folder name would give
// parakeet-tdt-0.6b-v2/parakeet-tdt-0.6b-v2, a bundle nested in itself.
TEST_F(ModelLoadingTest, AFolderSpelledWithATrailingSeparatorIsTheSameFolder) {
    for (const std::string spelling : {"/", "/.", "//"}) {
        SCOPED_TRACE(spelling);
        const fs::path given = bundle().string() + spelling;
        // Forced, so each spelling goes through delete and fetch instead of finding the bundle
        // left by the spelling before it.
        AsrModels::download(given, true, AsrModelVersion::v2);
        const auto models = AsrModels::load(given, AsrModelVersion::v2);
        ASSERT_TRUE(models.joint);
        // Paths compare component by component without touching the disk, so a "." left over from
        // the given spelling would fail here.
        EXPECT_EQ(models.joint->url(), bundle() / "JointDecision.mlmodelc");
        EXPECT_EQ(models.vocabulary.size(), 1024u);
        EXPECT_FALSE(fs::exists(bundle() / "parakeet-tdt-0.6b-v2"));
    }
}

TEST_F(ModelLoadingTest, ACorruptJointIsPurgedAndFetchedOnce) {
    // Bytes of the right size, so the download takes them and only the load finds them broken.
    testsupport::FakeHub::Fault garbage;
    garbage.content = std::string(fs::file_size(repo.path() / jointManifest), 'x');
    // One fault in the list spoils one request: the first fetch gets the garbage, and the fetch
    // after the purge gets the real file.
    hub->scriptFile(jointManifest, {garbage});
    const auto models = AsrModels::load(bundle(), AsrModelVersion::v2);
    EXPECT_TRUE(models.joint);
    EXPECT_EQ(purges(), 1u);
    // One request for the damaged bytes and one for the good ones. More would mean that the
    // recovery ran again.
    EXPECT_EQ(hub->requestsContaining(jointManifest).size(), 2u);
}

TEST_F(ModelLoadingTest, OfflineModeDeletesNothing) {
    AsrModels::load(bundle(), AsrModelVersion::v2);
    // Damaged in place after a good load, so the next load meets a cache that is complete by its
    // file names but cannot be loaded.
    testsupport::damageBundle(bundle() / "JointDecision.mlmodelc", testsupport::BundleDamage::garbageManifest);
    AsrModels::LoadOptions offline;
    offline.hub = &offlineHub;
    EXPECT_ANY_THROW(AsrModels::load(bundle(), AsrModelVersion::v2, offline));
    EXPECT_TRUE(log.contains("Offline mode: load failed and re-download blocked. "));
    // Without a network a purged bundle could not be replaced, so the failed load must leave even
    // the damaged manifest where it is.
    EXPECT_EQ(purges(), 0u);
    EXPECT_TRUE(fs::exists(bundle() / "JointDecision.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(bundle() / "parakeet_vocab.json"));
}

// The hub brings the vocabulary with the bundle's files; when it is lost afterwards, the next
// download fetches it directly instead of treating the bundle as complete.
TEST_F(ModelLoadingTest, DownloadSkipsCompleteBundlesAndRefetchesALostVocabulary) {
    EXPECT_EQ(AsrModels::download(bundle(), false, AsrModelVersion::v2), bundle());
    EXPECT_TRUE(AsrModels::modelsExist(bundle()));
    // Taken after the first download, so an unchanged count proves that the second call sent
    // nothing to the hub.
    const auto requests = hub->requests().size();
    // Drops the messages of the first download, so the text found below comes from the second.
    log.clear();
    AsrModels::download(bundle(), false, AsrModelVersion::v2);
    EXPECT_EQ(hub->requests().size(), requests);
    EXPECT_TRUE(log.contains("ASR models already present at: " + bundle().string()));

    fs::remove(bundle() / "parakeet_vocab.json");
    AsrModels::download(bundle(), false, AsrModelVersion::v2);
    EXPECT_TRUE(log.contains("Vocabulary parakeet_vocab.json missing after model download; fetching directly"));
    // The log gives whole kilobytes rounded down: a file of 5000 bytes would be reported as 4 KB.
    const auto kilobytes = fs::file_size(bundle() / "parakeet_vocab.json") / 1024;
    EXPECT_TRUE(log.contains("Downloaded vocabulary parakeet_vocab.json (" + std::to_string(kilobytes) + " KB)"));
    EXPECT_EQ(platform::files::readText(bundle() / "parakeet_vocab.json"),
              platform::files::readText(repo.path() / "parakeet_vocab.json"));
}

TEST_F(ModelLoadingTest, ForcedDownloadDeletesOnlyTheBundleFolder) {
    AsrModels::download(bundle(), false, AsrModelVersion::v2);
    const auto callers = home.path() / "Models" / "my-notes";
    platform::files::createDirectories(callers);
    platform::files::writeAtomically(callers / "keep.txt", std::string_view("mine"));
    // This name is not in the repository, so a download that merely overwrote files would leave it
    // behind. Its absence shows that the folder was deleted first.
    platform::files::writeAtomically(bundle() / "stale.bin", std::string_view("old"));
    // The path given is the caller's own folder. Its last component is replaced by the v2 folder
    // name, so the deletion falls on the sibling bundle() and not on my-notes.
    AsrModels::download(callers, true, AsrModelVersion::v2);
    EXPECT_TRUE(fs::exists(callers / "keep.txt"));
    EXPECT_FALSE(fs::exists(bundle() / "stale.bin"));
    EXPECT_TRUE(AsrModels::modelsExist(bundle(), AsrModelVersion::v2, ParakeetEncoderPrecision::int8));
}

// Every step of the road that touches the cache goes to the file system of the hub in the
// options: a refused removal keeps the bundle of a forced download, a failing write keeps a lost
// vocabulary lost, and a sound load reads the cache through it.
TEST_F(ModelLoadingTest, TheHubOfTheOptionsHoldsTheCache) {
    using Operation = FaultInjectingFileSystem::Operation;
    // Fills the cache through the default hub, before any fault is in place.
    AsrModels::download(bundle(), false, AsrModelVersion::v2);
    FaultInjectingFileSystem files;
    // The hub keeps working on this very object, as the faults injected later show, so `files` has
    // to be declared first and outlive it.
    const ModelHub hubOverFiles(files);
    AsrModels::LoadOptions options;
    options.hub = &hubOverFiles;

    files.inject(
        {.operation = Operation::remove, .error = EPERM, .matches = FaultInjectingFileSystem::below(bundle())});
    EXPECT_ANY_THROW(AsrModels::download(bundle(), true, AsrModelVersion::v2, options));
    // Asked without a hub, so the check uses the standard file system and sees what is really on
    // disk.
    EXPECT_TRUE(AsrModels::modelsExist(bundle()));

    files.heal();
    // Goes straight to the disk, past the injected file system.
    fs::remove(bundle() / "parakeet_vocab.json");
    // Refusing the rename is enough to keep a downloaded file from appearing under its final name.
    files.inject({.operation = Operation::rename, .error = EIO, .matches = FaultInjectingFileSystem::below(bundle())});
    EXPECT_ANY_THROW(AsrModels::download(bundle(), false, AsrModelVersion::v2, options));
    EXPECT_TRUE(log.contains("Vocabulary parakeet_vocab.json missing after model download; fetching directly"));
    EXPECT_FALSE(fs::exists(bundle() / "parakeet_vocab.json"));

    files.heal();
    // With the faults healed this brings the vocabulary back, so the load below starts from a
    // complete cache.
    AsrModels::download(bundle(), false, AsrModelVersion::v2, options);
    // The downloads have already asked for file status through this object, so the load is
    // measured by the growth of the count, not by its value.
    const auto reads = files.count(Operation::status, FaultInjectingFileSystem::below(bundle()));
    EXPECT_TRUE(AsrModels::load(bundle(), AsrModelVersion::v2, options).joint);
    EXPECT_GT(files.count(Operation::status, FaultInjectingFileSystem::below(bundle())), reads);

    // The vocabulary is read there too, and the presence check looks there.
    files.inject({.operation = Operation::open,
                  .error = EACCES,
                  .matches = FaultInjectingFileSystem::endingWith("_vocab.json")});
    // Just opening is refused, not the status query, so the file counts as present. The error is
    // therefore a failed parse and not a missing model.
    const auto refused =
        testsupport::thrown<AsrModelsError>([&] { AsrModels::load(bundle(), AsrModelVersion::v2, options); });
    ASSERT_TRUE(refused);
    EXPECT_STREQ(refused->what(), "Failed to load ASR models: Vocabulary parsing failed");
    files.inject(
        {.operation = Operation::status, .error = EACCES, .matches = FaultInjectingFileSystem::below(bundle())});
    EXPECT_FALSE(AsrModels::modelsExist(bundle(), AsrModelVersion::v2, ParakeetEncoderPrecision::int8, hubOverFiles));
    EXPECT_TRUE(AsrModels::modelsExist(bundle(), AsrModelVersion::v2, ParakeetEncoderPrecision::int8));
}

TEST_F(ModelLoadingTest, LocalLoadChecksTheVocabulary) {
    auto spec = testsupport::tdt::specFor(AsrModelVersion::v2);
    // Writes the vocabulary as an object keyed by token ID instead of an array, so that a single
    // ID can be taken out below.
    spec.vocabularyAsObject = true;
    testsupport::tdt::writeTdtBundle(local.path(), spec);
    EXPECT_EQ(AsrModels::loadLocal(local.path(), AsrModelVersion::v2).vocabulary.size(), 1024u);

    auto vocabulary = platform::Json::parse(platform::files::readText(local / "parakeet_vocab.json"));
    // Leaves 1023 tokens with a gap at ID 5. The highest ID is still 1023, so looking at the last
    // token alone would not reveal the gap.
    vocabulary.erase("5");
    platform::files::writeAtomically(local / "parakeet_vocab.json", vocabulary.dump());
    try {
        AsrModels::loadLocal(local.path(), AsrModelVersion::v2);
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Failed to load ASR models: Local vocabulary must contain every token before the blank ID");
    }
    fs::remove_all(local / "Decoder.mlmodelc");
    // Restores the whole vocabulary, so the missing decoder is the one fault left and decides the
    // error.
    testsupport::tdt::writeVocabulary(local / "parakeet_vocab.json", spec);
    try {
        AsrModels::loadLocal(local.path(), AsrModelVersion::v2);
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
    }
    // This call takes no folder, so it cannot be looking at `local`, and the test has downloaded
    // nothing into the cache.
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v2, ParakeetEncoderPrecision::int8));
}

} // namespace
} // namespace norvox
