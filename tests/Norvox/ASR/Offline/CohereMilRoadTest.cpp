#include "Norvox/ASR/Offline/CoherePipeline.hpp"
#include "tests/support/CohereMilFixtures.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using Language = CohereAsrConfig::Language;

// The encoder and the v2 decoder as ML Programs of the real contracts: the pipeline's result for
// two seconds is the networks' own greedy decoding, its caches fed back step by step.
TEST(CohereMilRoad, TranscribesThroughCompiledBundles) {
    testsupport::TempHome home;
    testsupport::TempDir folder;
    testsupport::mil::registerMLProgramFormat();
    const testsupport::cohere::CohereMilNetworks networks;
    networks.write(folder.path());
    const auto mel = std::make_shared<CohereMelSpectrogram>(
        CohereMelSpectrogram::Config{16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 1e-6f, 1e-5f});
    const auto noise = testsupport::mil::noise(32000, 0.5, 3);
    const std::vector<float> audio(noise.begin(), noise.end());

    const auto features = mel->compute(audio);
    const auto fitted = CohereMelSpectrogram::padOrTruncate(features.mel, features.validFrames, 3500);
    const auto prompt = promptSequence(Language::english);
    const auto expected = networks.decode(fitted.mel, fitted.featureLength, {prompt.begin(), prompt.end()}, 4, 1.5, 2);
    ASSERT_GE(expected.tokens.size(), 3u);
    ASSERT_GT(expected.smallestMargin, 0.5); // no decision within reach of rounding
    std::string text;
    for (const int token : expected.tokens) {
        if (token > 4) text += (text.empty() ? "w" : " w") + std::to_string(token);
    }

    const auto models =
        CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), CoherePipeline::DecoderVariant::v2,
                                   platform::coreml::MLComputeUnits::cpuOnly, platform::files::FileSystem::standard());
    const auto result = CoherePipeline(mel).transcribe(audio, models, Language::english, {4, 1.5f, 2});
    EXPECT_EQ(result.tokenIds, std::vector<std::int32_t>(expected.tokens.begin(), expected.tokens.end()));
    EXPECT_EQ(result.text, text);
}

} // namespace
} // namespace norvox
