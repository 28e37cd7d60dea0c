// The FSMN detector on ML Program packages in the published layout, as the hub ships its two
// models, loaded and compiled by the detector's own loader.
#include "Norvox/VAD/FsmnVadManager.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "tests/support/MilFrontEnd.hpp"
#include "tests/support/MilPackage.hpp"
#include "tests/support/MultiArrays.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/VadFakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using testsupport::mil::MilWriter;

constexpr int featureWidth = 400;

// The scorer's silence row; the speech row is one minus it, so silence wins on zero features by
// the bias and loses on energetic frames, whose features are all large and positive.
std::vector<double> silenceRow() { return testsupport::mil::ramp(featureWidth, 1.0, 0.9); }
constexpr double silenceBias = 2;
constexpr double speechBias = -2;

// "feats" fp32 [1, B, 400] → "scores" fp32 [1, B, 2]: softmax of a linear map of each frame.
MilWriter scorer() {
    MilWriter mil;
    const auto feats = mil.input("feats", "fp32", {1, -1, featureWidth});
    auto weights = silenceRow();
    for (const auto w : silenceRow())
        weights.push_back(1 - w);
    const auto logits = mil.op("linear",
                               {{"x", feats},
                                {"weight", mil.constant("fp32", {2, featureWidth}, weights)},
                                {"bias", mil.constant("fp32", {2}, {silenceBias, speechBias})}},
                               "fp32", {1, -1, 2});
    const auto scores = mil.op("softmax", {{"x", logits}, {"axis", mil.integer(-1)}}, "fp32", {1, -1, 2});
    mil.returns({mil.named("scores", scores, "fp32", {1, -1, 2})});
    return mil;
}

// The silence probability of each frame of `features` (frames × 400).
std::vector<double> referenceSilence(const std::vector<double>& features) {
    const auto row = silenceRow();
    std::vector<double> silence;
    for (std::size_t f = 0; f * featureWidth < features.size(); ++f) {
        double quiet = silenceBias, speech = speechBias;
        for (int c = 0; c < featureWidth; ++c) {
            const double x = features[f * featureWidth + static_cast<std::size_t>(c)];
            quiet += static_cast<float>(row[static_cast<std::size_t>(c)]) * x;
            speech += static_cast<float>(1 - row[static_cast<std::size_t>(c)]) * x;
        }
        silence.push_back(1 / (1 + std::exp(speech - quiet)));
    }
    return silence;
}

std::vector<double> predicted(const platform::coreml::MLModel& model, const std::string& input,
                              std::shared_ptr<platform::coreml::MLMultiArray> array, const std::string& output) {
    const auto result = model.prediction(
        platform::coreml::MLDictionaryFeatureProvider({{input, platform::coreml::MLFeatureValue(std::move(array))}}));
    return testsupport::elements(*result->featureValue(output)->multiArrayValue());
}

class FsmnVadPackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::mil::writePackage(frontEnd.program(), folder.path(), "FsmnVadPreprocessor");
        testsupport::mil::writePackage(scorer(), folder.path(), "FsmnVad");
    }

    const testsupport::mil::MilFrontEnd frontEnd{.window = 160, .hop = 160, .channels = featureWidth};
    testsupport::TempHome home;
    testsupport::TempDir folder;
};

TEST_F(FsmnVadPackageTest, TheLoaderCompilesBothPackagesIntoTheirContracts) {
    const auto models = FsmnVadModels::load(folder.path(), platform::files::FileSystem::standard());
    const auto waveform = testsupport::mil::ramp(800, 2.0);
    const auto features =
        predicted(*models.preprocessor, "waveform", testsupport::makeArray({1, 800}, waveform), "features");
    const auto expectedFeatures = frontEnd.reference(waveform);
    testsupport::mil::expectClose(features, expectedFeatures, 1e-5);

    // The scorer on the first bucket: five frames of features small enough to leave the softmax
    // unsaturated, then zero frames.
    std::vector<double> feats(512 * featureWidth, 0.0);
    const auto wave = testsupport::mil::ramp(5 * featureWidth, 0.01);
    for (std::size_t i = 0; i < wave.size(); ++i)
        feats[i] = 0.005 * static_cast<double>(i / featureWidth) + wave[i];
    const auto scores =
        predicted(*models.scorer, "feats", testsupport::makeArray({1, 512, featureWidth}, feats), "scores");
    ASSERT_EQ(scores.size(), 512u * 2);
    std::vector<double> silence;
    for (std::size_t f = 0; f < 512; ++f)
        silence.push_back(scores[2 * f]);
    const auto expected = referenceSilence(feats);
    testsupport::mil::expectClose(silence, expected, 1e-5);
    EXPECT_GT(*std::min_element(expected.begin(), expected.begin() + 5), 1e-3);
    EXPECT_LT(*std::max_element(expected.begin(), expected.begin() + 5), 1 - 1e-3);
}

TEST_F(FsmnVadPackageTest, DetectsSpeechEndToEnd) {
    // 100 silent frames, 200 frames of speech, 200 silent frames: the rise comes at frame 114
    // (start 79), the fall at 304, and the silence count reaches 80 at frame 383.
    std::vector<float> samples(500 * 160, 0.0f);
    for (std::size_t i = 100 * 160; i < 300 * 160; ++i)
        samples[i] = 0.25f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    FsmnVadManager vad(FsmnVadModels::load(folder.path(), platform::files::FileSystem::standard()));
    EXPECT_EQ(vad.detect(samples), (std::vector<FsmnVadSegment>{{790, 3130}}));
}

} // namespace
} // namespace norvox
