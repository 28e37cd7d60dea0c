/*
 * Checks which files LuxTtsModelStore needs, when it downloads them and which compute units its
 * models get. The store looks in a local "luxtts" folder, fetches the variant from the hub if
 * something is missing, and then loads the encoder, decoder and tokenizer. Vocoders are loaded
 * later, on request. The fixture serves a fake repository from a local hub that records requests,
 * so a test can tell a download from a purely local load.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsModelStore.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LuxTtsFakes.hpp"

using norvox::LuxTtsError;
using norvox::LuxTtsModelStore;
using platform::coreml::MLComputeUnits;
using testsupport::failureOf;
namespace fs = std::filesystem;
namespace fakes = testsupport::luxtts;

namespace {

class LuxTtsModelStoreTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        fakes::writeRepository(repo.path());
        startHub();
        hub->addRepository("Norvale/luxtts-coreml", repo.path());
    }
    // The store adds "luxtts" to this folder itself, which is why the tests put their files in
    // root() / "luxtts".
    fs::path root() const { return home.path() / "Models"; }
    LuxTtsModelStore store(std::string variant = "gpu", std::optional<MLComputeUnits> units = std::nullopt) {
        return LuxTtsModelStore(norvox::ModelHub::standard(), root(), std::move(variant), units);
    }
    platform::files::FileSystem& files = platform::files::FileSystem::standard();
    fakes::LuxTtsFakes kinds;
};

} // namespace

// Presence is judged by path alone. Empty folders and files pass the check, so the fault shows
// only when the first model is loaded, as a corrupted model and without any request to the hub.
TEST_F(LuxTtsModelStoreTest, SixPresentPathsMeanNoDownloadAndAMissingOneDownloadsTheVariant) {
    const auto local = root() / "luxtts";
    for (const char* path : {"gpu/TextEncoder.mlmodelc", "gpu/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
                             "vocoder/Vocoder555.mlmodelc"}) {
        fs::create_directories(local / path);
    }
    platform::files::writeAtomically(local / "tokens.txt", std::string_view(""));
    platform::files::writeAtomically(local / "config.json", std::string_view(""));
    auto empty = store();
    const auto error = testsupport::thrown<LuxTtsError>([&] { empty.loadIfNeeded(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), LuxTtsError::Case::corruptedModel);
    EXPECT_TRUE(std::string(error->what()).starts_with("LuxTTS model gpu/TextEncoder.mlmodelc failed to load: "));
    EXPECT_TRUE(hub->requests().empty());

    platform::files::removeAll(files, local);
    fakes::writeRepository(local);
    // One missing file out of six is enough to start the download.
    platform::files::removeAll(files, local / "config.json");
    auto loaded = store();
    loaded.loadIfNeeded();
    EXPECT_FALSE(hub->requestsContaining("config.json").empty());
    EXPECT_TRUE(fs::exists(local / "config.json"));
    EXPECT_EQ(loaded.tokenizer()->padId(), 0);
    // The count is taken after the first load, so any request made by the second would show.
    const auto requests = hub->requests().size();
    loaded.loadIfNeeded();
    EXPECT_EQ(hub->requests().size(), requests) << "a second load returns at once";
}

TEST_F(LuxTtsModelStoreTest, ComputeUnitsFollowTheVariantExactly) {
    auto ane = store("ane");
    ane.loadIfNeeded();
    EXPECT_EQ(ane.textEncoder()->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(ane.fmDecoder()->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    // The vocoder stays on the GPU even for the "ane" variant; only the encoder and decoder move
    // to the Neural Engine.
    EXPECT_EQ(ane.vocoder(282)->configuration().computeUnits(), MLComputeUnits::cpuAndGPU);
    // The name is compared with its case, so "ANE" gets the same units as "gpu". The units can be
    // asked for without loading anything.
    EXPECT_EQ(store("ANE").encoderComputeUnits(), MLComputeUnits::cpuAndGPU);
    // Units given explicitly override the choice made from the variant.
    EXPECT_EQ(store("ane", MLComputeUnits::cpuOnly).vocoderComputeUnits(), MLComputeUnits::cpuOnly);
    EXPECT_EQ(store("gpu").encoderComputeUnits(), MLComputeUnits::cpuAndGPU);
}

TEST_F(LuxTtsModelStoreTest, VocodersLoadLazilyPerBucketAndSurviveUnloadOfTheFolder) {
    auto models = store();
    EXPECT_EQ(failureOf([&] { models.textEncoder(); }), "LuxTTS is not initialized. Call initialize() first.");
    EXPECT_EQ(failureOf([&] { models.vocoder(282); }), "LuxTTS is not initialized. Call initialize() first.");
    models.loadIfNeeded();
    const auto v555 = models.vocoder(555);
    // Bucket 600 uses the 555 model file, but loaded models are kept under the number asked for,
    // so it gets an instance of its own.
    const auto v600 = models.vocoder(600);
    EXPECT_NE(v555, v600) << "two keys, two loads";
    EXPECT_EQ(v555->url().filename(), "Vocoder555.mlmodelc");
    EXPECT_EQ(v600->url().filename(), "Vocoder555.mlmodelc");
    EXPECT_EQ(models.vocoder(555), v555);

    models.unload();
    // Bucket 282 was not loaded before the unload, so this is a fresh load: the store still knows
    // the model folder, although the encoder and tokenizer are gone.
    EXPECT_EQ(models.vocoder(282)->url().filename(), "Vocoder282.mlmodelc");
    EXPECT_EQ(failureOf([&] { models.textEncoder(); }), "LuxTTS is not initialized. Call initialize() first.");
    EXPECT_EQ(failureOf([&] { models.tokenizer(); }), "LuxTTS is not initialized. Call initialize() first.");
}

TEST_F(LuxTtsModelStoreTest, MissingFilesAndFailedDownloadsAreReported) {
    const auto local = root() / "luxtts";
    fakes::writeRepository(local, {.variants = {"gpu"}});
    platform::files::removeAll(files, local / "gpu" / "FmDecoder.mlmodelc");
    // The decoder is removed from the hub as well. Otherwise the download would restore it and the
    // load would succeed.
    platform::files::removeAll(files, repo.path() / "gpu" / "FmDecoder.mlmodelc");
    auto models = store();
    const auto error = testsupport::thrown<LuxTtsError>([&] { models.loadIfNeeded(); });
    ASSERT_TRUE(error);
    // The case differs from corruptedModel above: there the files existed but did not load, here
    // they could not be obtained.
    EXPECT_EQ(error->errorCase(), LuxTtsError::Case::downloadFailed);
    EXPECT_TRUE(std::string(error->what()).starts_with("LuxTTS model download failed: "));
}
