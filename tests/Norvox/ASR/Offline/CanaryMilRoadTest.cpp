#include "Norvox/ASR/Offline/CanaryConfig.hpp"
#include "Norvox/ASR/Offline/CanaryManager.hpp"
#include "tests/Norvox/ASR/Offline/OfflineFixture.hpp"
#include "tests/support/CanaryMilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::canary::CanaryMilNetworks;

class CanaryMilRoad : public offlinetest::OfflineHubTest {};

// The model set downloaded from the hub as ML Programs of the real contracts: the manager's
// transcription of three seconds is the text of the networks' own greedy decoding.
TEST_F(CanaryMilRoad, TranscribesThroughCompiledBundles) {
    testsupport::mil::registerMLProgramFormat();
    const CanaryMilNetworks networks;
    networks.write(repo.path(), CanaryPrecision::fp16);
    serve(Repo::canary1bV2);
    const auto noise = testsupport::mil::noise(48000, 0.5, 5);
    const std::vector<float> audio(noise.begin(), noise.end());

    const auto& prompt = CanaryConfig::promptEnTranscribePnc;
    const auto expected = networks.decode(audio, std::vector<int>(prompt.begin(), prompt.end()));
    ASSERT_GE(expected.tokens.size(), 3u);
    ASSERT_GT(expected.smallestMargin, 0.5); // no decision within reach of rounding
    std::string text;
    for (const int token : expected.tokens)
        text += (text.empty() ? "w" : " w") + std::to_string(token);

    EXPECT_EQ(CanaryManager::load(CanaryPrecision::fp16)->transcribe(audio), text);
}

} // namespace
} // namespace norvox
