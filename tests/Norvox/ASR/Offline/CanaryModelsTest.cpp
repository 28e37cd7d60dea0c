/*
 * Checks how Canary model sets are recognised on disk, downloaded from a hub and loaded. The
 * fixture writes fake bundles of every precision into a repository folder and serves it; download
 * tests then inspect the cache folder, the log and the hub's recorded requests, while several load
 * tests read the repository folder directly. The remaining tests cover the file system used for
 * the vocabulary, models supplied as packages, and the errors raised when something cannot be read
 * or found.
 */
#include "Norvox/ASR/Offline/CanaryModels.hpp"
#include "Norvox/ASR/Common/ASRError.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/Norvox/ASR/Offline/OfflineFixture.hpp"
#include "tests/support/CanaryFakes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using testsupport::canary::writeCanaryModels;

class CanaryModelsTest : public offlinetest::OfflineHubTest {
protected:
    void SetUp() override {
        // All precisions share one folder, and encoder and decoder are picked by names that depend
        // on the precision. This lets a test load any of them from the same path.
        for (const auto precision : allCanaryPrecisions)
            writeCanaryModels(repo.path(), {.precision = precision});
        serve(Repo::canary1bV2);
    }

    testsupport::canary::FakeKinds kinds;
};

TEST_F(CanaryModelsTest, ReusesAPresentPrecisionAndFetchesAMissingOne) {
    // Only int8 is placed in the cache, so the int8 request below can be met from disk while the
    // int4 request has to reach the hub.
    writeCanaryModels(cacheFolder(), {.precision = CanaryPrecision::int8});
    // Atomic, so that the count stays correct even if progress is reported from another thread.
    std::atomic<int> progressCalls = 0;
    ModelSetLoadOptions options;
    options.progressHandler = [&](const DownloadProgress&) { ++progressCalls; };

    EXPECT_EQ(CanaryModels::download(CanaryPrecision::int8, false, options), cacheFolder());
    EXPECT_TRUE(log.contains("Canary models already present at: " + cacheFolder().string()));
    // A set that is already present must cost no network traffic at all, and so must report no
    // progress either.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(progressCalls, 0);

    EXPECT_FALSE(
        CanaryModels::modelsExist(cacheFolder(), CanaryPrecision::int4, platform::files::FileSystem::standard()));
    // The missing precision goes into the same folder as the int8 set; the two do not get folders
    // of their own.
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::int4, false, options), cacheFolder());
    EXPECT_FALSE(hub->requests().empty());
    EXPECT_TRUE(log.contains("Downloading Canary models (int4) from HuggingFace..."));
    EXPECT_TRUE(
        CanaryModels::modelsExist(cacheFolder(), CanaryPrecision::int4, platform::files::FileSystem::standard()));
}

TEST_F(CanaryModelsTest, ForcedDownloadOfAMissingFolderFetchesIt) {
    // Makes sure there is nothing to replace: a forced download must cope with a folder that does
    // not exist yet.
    ASSERT_FALSE(fs::exists(cacheFolder()));
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16, true), cacheFolder());
    EXPECT_TRUE(
        CanaryModels::modelsExist(cacheFolder(), CanaryPrecision::fp16, platform::files::FileSystem::standard()));
    EXPECT_TRUE(log.contains("Successfully downloaded Canary models"));
    const auto models = CanaryModels::downloadAndLoad(CanaryPrecision::fp16);
    EXPECT_NE(models.tokenizer, nullptr);
}

TEST_F(CanaryModelsTest, ExistenceNeedsOnlyThePrecisionsFiveNames) {
    const auto folder = local.path();
    // These directories are empty, which shows that the existence check looks at names and not at
    // contents. A positive answer therefore does not promise that the set will load.
    for (const auto* name :
         {"Preprocessor.mlmodelc", "EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc", "Projection.mlmodelc"})
        fs::create_directories(folder / name);
    // Four of the five names are present; the vocabulary is still missing, and that alone makes
    // the set incomplete.
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int8, platform::files::FileSystem::standard()));
    platform::files::writeAtomically(folder / "vocab.json", std::string_view("{}"));
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int8, platform::files::FileSystem::standard()));
    // The preprocessor, projection and vocabulary are there for these precisions too, but each
    // needs an encoder and decoder of its own.
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16, platform::files::FileSystem::standard()));
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int4, platform::files::FileSystem::standard()));
}

TEST_F(CanaryModelsTest, LoadsEachModelOnItsComputeUnits) {
    struct Case {
        CanaryPrecision precision;
        MLComputeUnits encoderAndDecoder;
    };
    // Only the encoder and decoder change units with the precision: int8 keeps them on the CPU,
    // the others allow the Neural Engine. The preprocessor and projection have the same units in
    // all three cases.
    for (const auto& c : {Case{CanaryPrecision::int8, MLComputeUnits::cpuOnly},
                          Case{CanaryPrecision::fp16, MLComputeUnits::cpuAndNeuralEngine},
                          Case{CanaryPrecision::int4, MLComputeUnits::cpuAndNeuralEngine}}) {
        SCOPED_TRACE(std::string(rawValue(c.precision)));
        const auto models = CanaryModels::load(repo.path(), c.precision, platform::files::FileSystem::standard());
        EXPECT_EQ(models.preprocessor->configuration().computeUnits(), MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.encoder->configuration().computeUnits(), c.encoderAndDecoder);
        EXPECT_EQ(models.decoder->configuration().computeUnits(), c.encoderAndDecoder);
        EXPECT_EQ(models.projection->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(models.encoder->url().filename(), std::string(encoderModelName(c.precision)) + ".mlmodelc");
        EXPECT_TRUE(log.contains("Loaded Canary (encoder/decoder: " + std::string(rawValue(c.precision)) + ")"));
    }
}

TEST_F(CanaryModelsTest, ReadsTheVocabularyThroughTheGivenFileSystem) {
    platform::files::FaultInjectingFileSystem files;
    // Only opening the vocabulary fails, with EACCES. If the loader bypassed `files` and used the
    // standard file system, the read would succeed and the test would reach ADD_FAILURE.
    files.inject({.operation = platform::files::FaultInjectingFileSystem::Operation::open,
                  .error = EACCES,
                  .matches = platform::files::FaultInjectingFileSystem::endingWith("/vocab.json")});
    try {
        CanaryModels::load(repo.path(), CanaryPrecision::int8, files);
        ADD_FAILURE() << "the vocabulary was read past the given file system";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.code(), EACCES);
    }

    // The same from the hub of the options: the download and the load both go to its file system.
    const ModelHub hubOverFiles(files);
    ModelSetLoadOptions options;
    // The options hold just a pointer, so the hub must outlive the call that uses them.
    options.hub = &hubOverFiles;
    try {
        CanaryModels::downloadAndLoad(CanaryPrecision::int8, options);
        ADD_FAILURE() << "the vocabulary was read past the hub's file system";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.code(), EACCES);
    }
    // The injected fault concerns opening a path that ends in /vocab.json, so the download itself
    // can finish and the later read is what fails. The renames counted below the cache folder show
    // that the download also went through `files`.
    EXPECT_TRUE(fs::exists(cacheFolder() / "vocab.json")); // downloaded through it
    EXPECT_GT(files.count(platform::files::FaultInjectingFileSystem::Operation::rename,
                          platform::files::FaultInjectingFileSystem::below(cacheFolder())),
              0u);
}

TEST_F(CanaryModelsTest, CompilesAPackageAndNamesAMissingModel) {
    const auto packaged = writeCanaryModels(local.path() / "packaged", {.projectionAsPackage = true});
    ASSERT_FALSE(fs::exists(packaged / "Projection.mlmodelc"));
    const auto models = CanaryModels::load(packaged, CanaryPrecision::int8, platform::files::FileSystem::standard());
    EXPECT_NE(models.projection, nullptr);
    EXPECT_FALSE(fs::exists(packaged / "Projection.mlmodelc")); // the compiled copy is not kept
    // The model stays usable as an object after loading, but its url names a compiled copy that is
    // already gone, so that path must not be opened again.
    EXPECT_FALSE(fs::exists(models.projection->url()));

    const auto missing = writeCanaryModels(local.path() / "missing", {.withoutProjection = true});
    try {
        CanaryModels::load(missing, CanaryPrecision::int8, platform::files::FileSystem::standard());
        ADD_FAILURE() << "a set without a projection loaded";
    } catch (const ASRError& error) {
        // The message gives the model's name without an extension, since either a compiled bundle
        // or a package would have been accepted.
        EXPECT_STREQ(error.what(), "ASR processing failed: Canary model not found: Projection");
    }
}

TEST(CanaryPrecisionTest, RawValuesMatchExactly) {
    // Matching is case-sensitive, and an unknown value gives an empty optional instead of an
    // exception or a default precision.
    EXPECT_EQ(canaryPrecisionFromRawValue("int8"), CanaryPrecision::int8);
    EXPECT_EQ(canaryPrecisionFromRawValue("INT8"), std::nullopt);
    EXPECT_EQ(canaryPrecisionFromRawValue(""), std::nullopt);
}

} // namespace
} // namespace norvox
