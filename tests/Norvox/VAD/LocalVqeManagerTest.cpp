/*
 * Checks LocalVqeManager, which removes an echo reference from a microphone signal by running a
 * fixed-size model block after block. The fake model subtracts the reference from the microphone,
 * so the expected output can be computed exactly. Whole signals go through process(), from memory
 * or from files, and makeStream() gives the block-wise form. The tests also cover the naming of
 * model files, errors from unsuitable or absent models, and loading from a folder or from the hub.
 */
#include "Norvox/VAD/LocalVqeManager.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/VAD/LocalVqeError.hpp"
#include "tests/Norvox/VAD/VadFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/VadFakes.hpp"

#include <gmock/gmock.h>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using testsupport::vad::LocalVqeSpec;

// Values run from 1/4096 to 3000/4096 and then start again. They are exact in a float, as are
// their differences, so the tests can compare without a tolerance. No sample is zero, so silence
// in place of a sample shows, and the period of 3000 does not line up with blocks of 256 or 4096.
std::vector<float> sawtooth(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>(i % 3000 + 1) / 4096.0f;
    return samples;
}

// The expected output of the fake model: as long as a, with a missing tail of b taken as silence
// and any excess of b ignored.
std::vector<float> difference(const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        out[i] = a[i] - (i < b.size() ? b[i] : 0.0f);
    return out;
}

TEST(LocalVqeConfigTest, NamesItsModelAndParsesRawValues) {
    const auto& config = LocalVqeConfig::defaultValue();
    EXPECT_EQ(config.variant, LocalVqeVariant::v13);
    EXPECT_EQ(config.chunk, LocalVqeChunk::batch256ms);
    EXPECT_EQ(config.computeUnits, MLComputeUnits::cpuOnly);
    // The variant and the chunk together select the bundle, and the file name also carries a size
    // that depends on the variant, 4.8M here and 1.3M for v1.2.
    EXPECT_EQ(ModelNames::LocalVQE::variantKey(config.variant, config.chunk), "v1.3-256ms");
    EXPECT_EQ(ModelNames::LocalVQE::modelFile(config.variant, config.chunk), "localvqe-v1.3-4.8M-256ms.mlmodelc");

    for (const auto& [text, variant] :
         std::vector<std::pair<const char*, std::optional<LocalVqeVariant>>>{{"v1.3", LocalVqeVariant::v13},
                                                                             {"v1.2", LocalVqeVariant::v12},
                                                                             {"V1.3", std::nullopt},
                                                                             {"v1.4", std::nullopt},
                                                                             {"", std::nullopt}}) {
        // Matching is exact: a capital V, an unknown version or empty text gives no variant, and
        // "16 ms" with a space gives no chunk below.
        EXPECT_EQ(localVqeVariantFromRawValue(text), variant) << text;
    }
    for (const auto& [text, chunk] : std::vector<std::pair<const char*, std::optional<LocalVqeChunk>>>{
             {"16ms", LocalVqeChunk::realtime16ms}, {"256ms", LocalVqeChunk::batch256ms}, {"16 ms", std::nullopt}}) {
        EXPECT_EQ(localVqeChunkFromRawValue(text), chunk) << text;
    }
    // At 16 kHz, 16 ms is 256 samples, which is one frame; 256 ms is 4096 samples, or 16 such
    // frames.
    EXPECT_EQ(samplesPerCall(LocalVqeChunk::realtime16ms), 256);
    EXPECT_EQ(framesPerCall(LocalVqeChunk::realtime16ms), 1);
    EXPECT_EQ(samplesPerCall(LocalVqeChunk::batch256ms), 4096);
    EXPECT_EQ(framesPerCall(LocalVqeChunk::batch256ms), 16);
}

class LocalVqeManagerTest : public ::testing::Test {
protected:
    // Loads the written bundle directly and hands it to the constructor, so these tests do not
    // depend on the folder or hub loading that is tested further down.
    std::unique_ptr<LocalVqeManager> manager(LocalVqeChunk chunk, LocalVqeSpec spec = {}) {
        LocalVqeConfig config;
        config.chunk = chunk;
        return std::make_unique<LocalVqeManager>(config, MLModel::load(testsupport::vad::writeLocalVqeModel(
                                                             bundles.path(), config.variant, chunk, std::move(spec))));
    }

    testsupport::TempHome home;
    testsupport::TempDir bundles;
};

TEST_F(LocalVqeManagerTest, EnhancesWholeSignalsToTheirOwnLength) {
    for (const auto chunk : allLocalVqeChunks) {
        SCOPED_TRACE(rawValue(chunk));
        const auto vqe = manager(chunk);
        EXPECT_TRUE(vqe->isAvailable());
        EXPECT_EQ(vqe->makeStream()->samplesPerCall(), samplesPerCall(chunk));
        // 10000 is a multiple of neither block size: 39 × 256 leaves 16 samples and 2 × 4096
        // leaves 1808. The output must still be 10000 long, so the last, partly filled block is
        // covered for both chunks.
        const auto mic = sawtooth(10000);
        const auto echo = sawtooth(10000);
        // The reference is reversed to make it differ from the microphone; two equal signals would
        // cancel to zeros and hide a sample out of place.
        EXPECT_EQ(vqe->process(mic, std::vector<float>(echo.rbegin(), echo.rend())),
                  difference(mic, std::vector<float>(echo.rbegin(), echo.rend())));
        EXPECT_EQ(vqe->process(mic), mic); // against silence
        EXPECT_EQ(vqe->process(mic), mic); // every call starts afresh
        EXPECT_TRUE(vqe->process(std::vector<float>()).empty());
        // Signals in memory must have equal lengths, and even one sample less is refused. Only the
        // file overload evens out lengths.
        EXPECT_THROW(vqe->process(mic, sawtooth(9999)), LocalVqeError);
    }
}

TEST_F(LocalVqeManagerTest, BringsTheReferenceFileToTheMicrophonesLength) {
    const auto mic = sawtooth(8000);
    const auto micFile = bundles.path() / "mic.wav";
    testsupport::audio::writeAudioFile(micFile, 16000, {mic});
    struct Case {
        const char* name;
        std::optional<std::size_t> referenceLength; // none: no reference file
    };
    const auto vqe = manager(LocalVqeChunk::realtime16ms);
    // Against 8000 microphone samples, a reference of 5000 leaves the last 3000 unchanged, one of
    // 12000 loses its last 4000, and no file at all means silence throughout.
    for (const auto& c : std::vector<Case>{{"shorter", 5000}, {"longer", 12000}, {"none", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        std::optional<fs::path> referenceFile;
        std::vector<float> reference;
        if (c.referenceLength) {
            // A constant of 0.125 is exact in binary, so the difference from the sawtooth stays
            // exact too.
            reference = std::vector<float>(*c.referenceLength, 0.125f);
            referenceFile = bundles.path() / (std::string(c.name) + ".wav");
            testsupport::audio::writeAudioFile(*referenceFile, 16000, {reference});
        }
        EXPECT_EQ(vqe->process(micFile, referenceFile), difference(mic, reference));
    }
    EXPECT_ANY_THROW(vqe->process(bundles.path() / "missing.wav", std::nullopt));
}

TEST_F(LocalVqeManagerTest, AModelThatBreaksTheContractFailsEveryUse) {
    LocalVqeSpec spec;
    // The bundle itself loads, so isAvailable() is true; the missing inputs are only reported when
    // a stream is made, and process() fails with the same error.
    spec.micAndRef = false;
    const auto vqe = manager(LocalVqeChunk::batch256ms, spec);
    EXPECT_TRUE(vqe->isAvailable());
    // Checks the error case and the full text, and records a failure if the call returns normally.
    const auto expectFailure = [](const std::function<void()>& call, LocalVqeError::Case errorCase, const char* text) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const LocalVqeError& error) {
            EXPECT_EQ(error.errorCase(), errorCase);
            EXPECT_STREQ(error.what(), text);
        }
    };
    const auto lacks = "Failed to load LocalVQE model: model lacks 'mic'/'ref' inputs";
    expectFailure([&] { vqe->makeStream(); }, LocalVqeError::Case::modelLoadingFailed, lacks);
    expectFailure([&] { vqe->process(sawtooth(10)); }, LocalVqeError::Case::modelLoadingFailed, lacks);

    // A manager without a model can be built and asked about its state; only using it throws, with
    // a different error case from an unsuitable model.
    const LocalVqeManager none(LocalVqeConfig::defaultValue(), nullptr);
    EXPECT_FALSE(none.isAvailable());
    expectFailure([&] { none.makeStream(); }, LocalVqeError::Case::notInitialized, "LocalVQE not initialized");
    expectFailure([&] { none.process(sawtooth(10)); }, LocalVqeError::Case::notInitialized, "LocalVQE not initialized");
}

TEST_F(LocalVqeManagerTest, LoadsFromAFolderTheCallerGives) {
    LocalVqeConfig config;
    config.variant = LocalVqeVariant::v12;
    config.chunk = LocalVqeChunk::realtime16ms;
    config.computeUnits = MLComputeUnits::cpuAndGPU;
    testsupport::vad::writeLocalVqeModel(bundles.path(), config.variant, config.chunk);
    const auto vqe = LocalVqeManager::loadFromDirectory(config, bundles.path());
    // 300 samples are one full block of 256 and a rest of 44, with no reference, so they must come
    // back unchanged.
    EXPECT_EQ(vqe->process(sawtooth(300)), sawtooth(300));

    // The folder holds only the v1.2 bundle, so asking for v1.3 must fail rather than fall back to
    // the other version.
    config.variant = LocalVqeVariant::v13;
    try {
        LocalVqeManager::loadFromDirectory(config, bundles.path());
        FAIL() << "loaded";
    } catch (const LocalVqeError& error) {
        EXPECT_EQ(error.errorCase(), LocalVqeError::Case::modelLoadingFailed);
        // Only the start of the message is fixed, up to the path of the bundle looked for; the
        // rest comes from the failed load.
        EXPECT_THAT(error.what(),
                    ::testing::StartsWith("Failed to load LocalVQE model: " +
                                          (bundles.path() / "localvqe-v1.3-4.8M-16ms.mlmodelc").string() + ": "));
    }
}

// The repository on the hub holds two bundles; only the configured one is fetched.
class LocalVqeLoadingTest : public vadtest::VadHubTest {};

TEST_F(LocalVqeLoadingTest, FetchesOnlyTheConfiguredModel) {
    // The first bundle matches the default configuration that load() uses below; the second is
    // there to be left alone.
    testsupport::vad::writeLocalVqeModel(repo.path(), LocalVqeVariant::v13, LocalVqeChunk::batch256ms);
    testsupport::vad::writeLocalVqeModel(repo.path(), LocalVqeVariant::v12, LocalVqeChunk::realtime16ms);
    serve(Repo::localVqe);

    const auto vqe = LocalVqeManager::load();
    EXPECT_EQ(vqe->config(), LocalVqeConfig::defaultValue());
    // The downloaded model is run as well, on one full block of 4096 samples and a rest of 904.
    EXPECT_EQ(vqe->process(sawtooth(5000)), sawtooth(5000));
    const auto folder = home.dataHome() / "Norvox/Models/localvqe";
    EXPECT_TRUE(fs::exists(folder / "localvqe-v1.3-4.8M-256ms.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(folder / "localvqe-v1.2-1.3M-16ms.mlmodelc"));
    // The absent folder alone would not rule out a bundle fetched and then removed, so the hub's
    // request list is checked too.
    EXPECT_TRUE(hub->requestsContaining("localvqe-v1.2").empty());
    EXPECT_EQ(log.messagesContaining("LocalVQE v1.3/256ms loaded in ").size(), 1u);
}

} // namespace
} // namespace norvox
