/*
 * Checks when the Morvelle model store reads its cache, when it downloads, when it refuses and
 * what it leaves behind after a failure. The fixture serves a fake repository from a local hub,
 * while stores read and write a models folder under a temporary home. A test that wants a cache
 * hit fills that folder first; one that doesn't leaves the store to download. The hub's request
 * list then tells the two paths apart, and captured log lines or the kept exception show the
 * outcome.
 */
#include "Norvox/TTS/Morvelle/MorvelleModelStore.hpp"
#include "Norvox/TTS/Morvelle/MorvelleError.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MorvelleFakes.hpp"

using norvox::MorvelleError;
using norvox::MorvelleModelStore;
using norvox::MorvelleVariant;
using platform::coreml::MLComputeUnits;
namespace fs = std::filesystem;
namespace fakes = testsupport::morvelle;

namespace {

class MorvelleModelStoreTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        fakes::writeRepository(repo.path());
        startHub();
        hub->addRepository("Norvale/morvelle-8m-coreml", repo.path());
    }
    fs::path root() const { return home.path() / "Models"; }
    // Each call builds a new, unloaded store, but all of them share root(), so files written for
    // one store are found by the next one in the same test.
    MorvelleModelStore store(MLComputeUnits units = MLComputeUnits::cpuOnly,
                             MorvelleVariant variant = MorvelleVariant::int8) {
        return MorvelleModelStore(norvox::ModelHub::standard(), variant, root(), units);
    }
    // The exception is kept in caught_ so that the returned pointer stays usable after the call.
    // The next call overwrites it, so read one error fully before asking for another. An action
    // that doesn't throw gives null.
    const MorvelleError* errorOf(const std::function<void()>& action) {
        caught_ = testsupport::thrown<MorvelleError>(action);
        return caught_ ? &*caught_ : nullptr;
    }
    platform::files::FileSystem& files = platform::files::FileSystem::standard();
    fakes::MorvelleFakes kinds;
    std::optional<MorvelleError> caught_;
};

} // namespace

TEST_F(MorvelleModelStoreTest, CachedFilesLoadWithoutDownloadAndASecondLoadReturnsAtOnce) {
    // Filling the folder the store looks in is what makes this a cache hit; the hub could serve
    // the same files, so only its empty request list proves it wasn't asked.
    fakes::writeRepository(root() / "morvelle-8m-coreml");
    testsupport::LogCapture log;
    auto models = store(MLComputeUnits::cpuAndNeuralEngine);
    models.loadIfNeeded();
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(log.messagesContaining(" loaded from ").size(), 1U);
    EXPECT_TRUE(log.contains("Morvelle int8 loaded from " + (root() / "morvelle-8m-coreml/int8").string() +
                             " (cpuAndNeuralEngine)"));
    EXPECT_FALSE(log.contains("Downloading"));
    EXPECT_EQ(models.models().text->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.vocabulary()->map().at("T"), 4);

    // With the files gone, a second load that looked at the disk would have to send a request or
    // fail. Neither happens, and the count of "loaded from" lines stays at one.
    platform::files::removeAll(files, root());
    models.loadIfNeeded(); // loaded: no file is looked at
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(log.messagesContaining(" loaded from ").size(), 1U);
}

TEST_F(MorvelleModelStoreTest, AMissingFileDownloadsTheVariantFolder) {
    // Nothing was written under root(), so every file is missing and the load has to go through
    // the hub.
    auto models = store(MLComputeUnits::cpuOnly, MorvelleVariant::fp32);
    models.loadIfNeeded();
    EXPECT_FALSE(hub->requestsContaining("fp32/vocab.json").empty());
    EXPECT_TRUE(fs::exists(root() / "morvelle-8m-coreml/fp32/MorvelleAcoustic.mlmodelc"));
    EXPECT_TRUE(models.hasModels());
}

TEST_F(MorvelleModelStoreTest, GpuUnitsAreRefusedBeforeAnyFileAccess) {
    // Raw value 9 stands for a unit the enumeration doesn't name; it must be refused like the GPU
    // ones, with "unknown" in the message.
    for (const auto& [units, name] : {std::pair{MLComputeUnits::all, "all"},
                                      {MLComputeUnits::cpuAndGPU, "cpuAndGPU"},
                                      {platform::coreml::computeUnitsFromRawValue(9), "unknown"}}) {
        auto refused = store(units);
        const auto* error = errorOf([&] { refused.loadIfNeeded(); });
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(error->errorCase(), MorvelleError::Case::unsupportedComputeUnits);
        EXPECT_TRUE(std::string(error->what())
                        .starts_with(std::string("Morvelle does not support compute units ") + name + ":"));
    }
    // The refusal comes before the cache folder is even created, so a wrong setting costs no
    // download.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(MorvelleModelStoreTest, LoadFailuresNameTheFileAndLeaveTheStoreUnloaded) {
    const auto folder = root() / "morvelle-8m-coreml";
    // The second argument ends up as the vocabulary's content: the models are intact and only
    // vocab.json can't be parsed.
    fakes::writeRepository(folder, "not json");
    auto models = store();
    const auto* error = errorOf([&] { models.loadIfNeeded(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), MorvelleError::Case::modelFileNotFound);
    EXPECT_TRUE(std::string(error->what()).starts_with("Morvelle model file not found: vocab.json: "));
    EXPECT_TRUE(models.hasModels()) << "the models of the earlier steps stay";
    // hasModels() is true here although the load failed, so it doesn't prove that the vocabulary
    // is there; the accessor checks for itself and throws.
    EXPECT_EQ(errorOf([&] { models.vocabulary(); })->errorCase(), MorvelleError::Case::notInitialized);

    // The vocabulary is still invalid, yet the error below names the text model, which shows that
    // the models are loaded before the vocabulary is read.
    platform::files::writeAtomically(folder / "int8/MorvelleText.mlmodelc/coremldata.bin", std::string_view("{"));
    auto broken = store();
    error = errorOf([&] { broken.loadIfNeeded(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), MorvelleError::Case::corruptedModel);
    EXPECT_TRUE(std::string(error->what()).starts_with("Morvelle model MorvelleText.mlmodelc failed to load: "));
    EXPECT_TRUE(fs::exists(folder / "int8/MorvelleText.mlmodelc")) << "a bad bundle is kept";
    // A file that exists but can't be loaded is reported, not fetched again, in both failures
    // above.
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(MorvelleModelStoreTest, NothingIsHandedOutBeforeLoadingOrAfterUnload) {
    auto models = store();
    EXPECT_EQ(errorOf([&] { models.models(); })->errorCase(), MorvelleError::Case::notInitialized);
    models.loadIfNeeded();
    // Unloading puts the store back in its first state: the accessors throw the same
    // notInitialized as before any load.
    models.unload();
    EXPECT_FALSE(models.hasModels());
    EXPECT_EQ(errorOf([&] { models.vocabulary(); })->errorCase(), MorvelleError::Case::notInitialized);
}
