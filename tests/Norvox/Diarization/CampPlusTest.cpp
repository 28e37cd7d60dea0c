/*
 * Runs the CAM++ embedder on small fake models, from fetching them to comparing embeddings. The
 * fixture serves the models from a fake hub, and the download test counts its requests to see when
 * the network is used. The other fixture tests load a folder directly and check scaling,
 * normalisation, file input, concurrent use and error texts. The cosine test needs no models.
 */
#include "Norvox/Diarization/CampPlusEmbedder.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/DiarizationFakes.hpp"

#include <cmath>
#include <thread>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using testsupport::diarization::writeCampPlusModels;

// The CAM++ repository on the fake hub; the cache is <data>/Norvox/Models/campplus.
class CampPlusTest : public hubtest::HubTest {
protected:
    // The hub has to exist before its base URL can be put in the environment, which is what sends
    // the downloads to it.
    void SetUp() override {
        writeCampPlusModels(repo.path());
        hub = std::make_unique<testsupport::FakeHub>();
        hub->addRepository(remotePath(Repo::campPlus), repo.path());
        setEnvironment("REGISTRY_URL", hub->baseUrl());
    }
    fs::path cache() const { return home.dataHome() / "Norvox/Models/campplus"; }

    CampPlusEmbedder embedderIn(const fs::path& folder) { return CampPlusEmbedder(CampPlusModels::load(folder)); }
};

// Returns the message of the ASRError that `body` throws, and also checks its case, so callers
// compare only text. Without an exception the fallback text makes that comparison fail readably;
// exceptions of other types pass through to the test.
std::string asrErrorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        return error.what();
    }
    return "no ASRError";
}

// The cache starts with the front end only, which does not count as existing models, so the first
// download must contact the hub. After that `load` has to work without a single further request.
// Passing true to `download` fetches again even though the cache is complete.
TEST_F(CampPlusTest, DownloadsOnlyWhatIsMissing) {
    writeCampPlusModels(cache(), {.writeNetwork = false});
    EXPECT_FALSE(CampPlusModels::modelsExist(cache()));
    EXPECT_EQ(CampPlusModels::download(), cache());
    EXPECT_TRUE(CampPlusModels::modelsExist(cache()));
    const auto requests = hub->requests().size();
    EXPECT_GT(requests, 0u);

    const auto embedder = CampPlusEmbedder::load();
    EXPECT_EQ(hub->requests().size(), requests);
    EXPECT_TRUE(log.contains("CAM++ models already present at: " + cache().string()));
    EXPECT_TRUE(log.contains("Loaded CAM++ speaker-embedding models"));
    EXPECT_EQ(embedder->embed(std::vector<float>{0.5f}).size(), 192u);

    EXPECT_EQ(CampPlusModels::download(true), cache());
    EXPECT_GT(hub->requests().size(), requests);
}

TEST_F(CampPlusTest, ModelsComeFromCompiledBundlesOrPackages) {
    testsupport::TempDir packaged;
    writeCampPlusModels(packaged.path(), {.networkAsPackage = true});
    // Makes sure there is no compiled network to load, so the embedding below can only come from
    // the package.
    EXPECT_FALSE(fs::exists(packaged.path() / "CamPlusPlus.mlmodelc"));
    EXPECT_EQ(embedderIn(packaged.path()).embed(std::vector<float>{0.5f}).size(), 192u);

    testsupport::TempDir empty, frontEndOnly;
    writeCampPlusModels(frontEndOnly.path(), {.writeNetwork = false});
    // The front end is looked for first: an empty folder reports the preprocessor, and the network
    // is named only once the front end is there.
    EXPECT_EQ(asrErrorText([&] { CampPlusModels::load(empty.path()); }),
              "ASR processing failed: CAM++ model not found: CamPlusPreprocessor");
    EXPECT_EQ(asrErrorText([&] { CampPlusModels::load(frontEndOnly.path()); }),
              "ASR processing failed: CAM++ model not found: CamPlusPlus");
    const auto models = CampPlusModels::load(repo.path());
    EXPECT_EQ(models.preprocessor->configuration().computeUnits(), platform::coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.model->configuration().computeUnits(), platform::coreml::MLComputeUnits::cpuAndGPU);
}

TEST_F(CampPlusTest, SamplesAreScaledAndTheEmbeddingNormalised) {
    // The fake network passes the features on and ends with the bias 1.
    const auto embedding = embedderIn(repo.path()).embed(std::vector<float>{0.5f, -1.0f, 0.0f});
    ASSERT_EQ(embedding.size(), 192u);
    // The last raw value is the bias 1, so dividing by the last element cancels the normalisation.
    // What remains is the sample times 32768: 0.5 gives 16384 and -1 gives -32768.
    EXPECT_FLOAT_EQ(embedding[0] / embedding[191], 16384.0f);
    EXPECT_FLOAT_EQ(embedding[1] / embedding[191], -32768.0f);
    float squares = 0;
    for (const auto v : embedding)
        squares += v * v;
    EXPECT_NEAR(squares, 1.0f, 1e-5f);

    testsupport::TempDir silent;
    // With a bias of 0 and silent input the raw embedding is all zeros and has no length to divide
    // by. The result must be zeros, not NaN.
    writeCampPlusModels(silent.path(), {.bias = 0});
    EXPECT_EQ(embedderIn(silent.path()).embed(std::vector<float>(400, 0.0f)), std::vector<float>(192, 0.0f));
}

TEST_F(CampPlusTest, AFileIsConvertedBeforeEmbedding) {
    const auto file = home.path() / "stereo.wav";
    const auto left = testsupport::audio::sine(440, 44100, 44100, 0.25f);
    testsupport::audio::writeAudioFile(file, 44100, {left, left});
    auto embedder = embedderIn(repo.path());
    // Embedding a file must equal converting it first and embedding the samples. Both sides run
    // the same models, so the comparison is exact.
    EXPECT_EQ(embedder.embed(file), embedder.embed(AudioConverter().resampleAudioFile(file)));
}

// The expected values are computed before the second thread starts. The two inputs differ in
// length and content, so state mixed between calls would show in the results. Each thread writes
// only its own result, and `gotA` is read only after the join; the last of the 20 rounds is the
// one compared.
TEST_F(CampPlusTest, ConcurrentCallsOnOneEmbedderEachRunInFull) {
    auto embedder = embedderIn(repo.path());
    const std::vector<float> a{0.5f, -0.25f}, b{-1.0f, 0.75f, 0.125f};
    const auto expectedA = embedder.embed(a), expectedB = embedder.embed(b);
    std::vector<float> gotA, gotB;
    std::thread other([&] {
        for (int i = 0; i < 20; ++i)
            gotA = embedder.embed(a);
    });
    for (int i = 0; i < 20; ++i)
        gotB = embedder.embed(b);
    other.join();
    EXPECT_EQ(gotA, expectedA);
    EXPECT_EQ(gotB, expectedB);
}

TEST_F(CampPlusTest, MissingOutputsAreProcessingFailures) {
    testsupport::TempDir renamed;
    // The front end still produces its output but under another name, and the error must name the
    // output that was looked up.
    writeCampPlusModels(renamed.path(), {.featuresOutput = "mel"});
    EXPECT_EQ(asrErrorText([&] { embedderIn(renamed.path()).embed(std::vector<float>{0.1f}); }),
              "ASR processing failed: CAM++ preprocessor produced no `features`");
}

// The extra 5 in the first case is ignored, and an empty vector gives 0. The third case gives 1
// although {1, 2, 3} is not of unit length: nothing is divided by the norms, so callers must pass
// normalised vectors to get a true cosine.
TEST(CampPlusCosine, IsTheDotProductOverTheShorterLength) {
    struct Case {
        std::vector<float> a, b;
        float expected;
    };
    for (const auto& c : std::vector<Case>{{{1, 0}, {0.6f, 0.8f, 5}, 0.6f}, {{}, {1, 2}, 0}, {{1, 2, 3}, {1}, 1}})
        EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine(c.a, c.b), c.expected);
}

} // namespace
} // namespace norvox
