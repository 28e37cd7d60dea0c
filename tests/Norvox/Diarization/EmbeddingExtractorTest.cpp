/*
 * Checks how the extractor fits audio and masks to its model's window, when it skips the model,
 * and what it returns for an unusable output. The fake model echoes its inputs: the first 128 of
 * the 256 output values come from the mask, the other 128 from the audio at every 1250th position.
 * Ramp audio and distinct mask values let each echoed number be traced to the place it came from.
 * Whether the model ran is read from a prediction counter, compared before and after a call.
 */
#include "Norvox/Diarization/EmbeddingExtractor.hpp"

#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/Diarization/ChunkedDiarizerFixture.hpp"

#include <numeric>

namespace norvox {
namespace {

using diarizationtest::diarizerErrorOf;
using platform::coreml::MLModel;
using testsupport::diarization::EmbeddingSpec;
using testsupport::diarization::RecordingKind;
using testsupport::diarization::writeEmbeddingModel;

// Sample i of a ramp that never repeats a value within 200000 samples.
float rampAt(std::size_t i) { return static_cast<float>(i) / 200000.0f; }
std::vector<float> ramp(std::size_t n) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i)
        samples[i] = rampAt(i);
    return samples;
}
// Mask value j: distinct, between 0.5 and 1.
std::vector<float> distinctMask(std::size_t frames) {
    std::vector<float> mask(frames);
    for (std::size_t j = 0; j < frames; ++j)
        mask[j] = 0.5f + static_cast<float>(j) / static_cast<float>(2 * frames);
    return mask;
}

// An extractor over the echo fake, which shows row 0 of its inputs in its output.
class EmbeddingExtractorTest : public diarizationtest::ChunkedDiarizerTest {
protected:
    EmbeddingExtractor extractor(const EmbeddingSpec& spec = {.kind = "diar.test.echo", .maskFrames = -1}) {
        return EmbeddingExtractor(MLModel::load(writeEmbeddingModel(bundles.path(), spec)));
    }
    // Has the same kind string as the specs the tests load, and its counter tells whether a model
    // ran.
    RecordingKind echo{"diar.test.echo", "diar.fake.echo"};
};

TEST_F(EmbeddingExtractorTest, ShortAudioAndItsMaskAreRepeatedToFillTheWindow) {
    struct Case {
        std::size_t samples;
        std::size_t frames;
        std::size_t covered; // mask frames that cover the audio
    };
    // 48000 samples are 0.3 of the 160000-sample window, so 30 of the 100 mask frames cover the
    // audio and frame 30 starts again at mask value 0. 200000 samples are cut to the window
    // instead.
    for (const auto& c : std::vector<Case>{{160000, 589, 589}, {48000, 100, 30}, {200000, 589, 589}}) {
        auto e = extractor();
        const auto audio = ramp(c.samples);
        const auto mask = distinctMask(c.frames);
        const auto embeddings = e.getEmbeddings(audio, {mask}, 1.0f);
        ASSERT_EQ(embeddings.size(), 1u);
        const auto& echoed = embeddings[0];
        for (std::size_t j = 0; j < std::min<std::size_t>(128, c.frames); ++j)
            ASSERT_EQ(echoed[j], mask[j % c.covered]) << c.samples << " samples, frame " << j;
        // 128 steps of 1250 span the 160000 samples exactly. With 48000 samples, k = 39 is
        // position 48750, which wraps round to sample 750.
        for (std::size_t k = 0; k < 128; ++k)
            ASSERT_EQ(echoed[128 + k], rampAt((k * 1250) % std::min<std::size_t>(c.samples, 160000)))
                << c.samples << " samples, position " << k * 1250;
    }
}

TEST_F(EmbeddingExtractorTest, TheActivityThresholdDecidesWhetherTheModelRuns) {
    struct Case {
        std::vector<float> mask;
        float threshold;
        int predictions;
    };
    // The mask values are summed and the model runs when the sum reaches the threshold: 10 against
    // 10 runs, 9 against 9.5 does not. An empty mask sums to 0, which still reaches a threshold of
    // 0.
    const std::vector<Case> cases{
        {std::vector<float>(10, 1.0f), 10.0f, 1},
        {std::vector<float>(9, 1.0f), 9.5f, 0},
        {{}, 0.0f, 1},
        {{}, 10.0f, 0},
    };
    for (const auto& c : cases) {
        auto e = extractor();
        const int before = echo.predictions();
        const auto embeddings = e.getEmbeddings(ramp(16000), {c.mask}, c.threshold);
        ASSERT_EQ(embeddings.size(), 1u);
        EXPECT_EQ(embeddings[0].size(), 256u);
        EXPECT_EQ(echo.predictions() - before, c.predictions) << "threshold " << c.threshold;
        // Even under an empty mask the echoed ramp holds non-zero samples, so an all-zero
        // embedding shows that the model was skipped.
        const bool zeros = std::all_of(embeddings[0].begin(), embeddings[0].end(), [](float v) { return v == 0; });
        EXPECT_EQ(zeros, c.predictions == 0);
    }
    auto e = extractor();
    const int before = echo.predictions();
    // No masks at all give no embeddings, unlike one empty mask, which gives one.
    EXPECT_TRUE(e.getEmbeddings(ramp(16000), {}, 0.0f).empty());
    EXPECT_EQ(echo.predictions(), before);
}

TEST_F(EmbeddingExtractorTest, OutputsWithoutAFullRowGiveZeros) {
    // The first output has 100 values where an embedding needs 256; the second comes under the
    // name "vector". Both must yield zeros of full length, not an exception.
    for (const auto& spec : {EmbeddingSpec{.kind = "diar.test.echo", .outputLength = 100, .maskFrames = -1},
                             EmbeddingSpec{.kind = "diar.test.echo", .output = "vector", .maskFrames = -1}}) {
        // A folder for each model keeps the second bundle from meeting the first.
        testsupport::TempDir folder;
        EmbeddingExtractor e(MLModel::load(writeEmbeddingModel(folder.path(), spec)));
        const auto embeddings = e.getEmbeddings(ramp(160000), {distinctMask(589)}, 1.0f);
        ASSERT_EQ(embeddings.size(), 1u);
        EXPECT_EQ(embeddings[0], std::vector<float>(256, 0.0f));
    }
}

TEST_F(EmbeddingExtractorTest, MasksOfUnequalLengthAreRefusedBeforeAnyPrediction) {
    auto e = extractor();
    const int before = echo.predictions();
    const auto error = diarizerErrorOf([&] {
        e.getEmbeddings(ramp(160000), {distinctMask(589), distinctMask(588)}, 1);
    });
    EXPECT_EQ(error.errorCase(), DiarizerError::Case::processingFailed);
    // Masks are numbered from 0 and the first one sets the expected length, so it is the second
    // that gets the blame.
    EXPECT_STREQ(error.what(), "Processing failed: Embedding mask 1 has 588 frames, expected 589");
    EXPECT_EQ(echo.predictions(), before);
}

} // namespace
} // namespace norvox
