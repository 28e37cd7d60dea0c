#include "Norvox/ASR/Offline/ParaformerManager.hpp"
#include "tests/Norvox/ASR/Offline/OfflineFixture.hpp"
#include "tests/support/ParaformerMilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::paraformer::ParaformerMilNetworks;

class ParaformerMilRoad : public offlinetest::OfflineHubTest {};

// The model set downloaded from the hub as ML Programs of the real contracts: the text of two
// seconds is the decoder's choice for each embedding the networks' weights fire.
TEST_F(ParaformerMilRoad, TranscribesThroughCompiledBundles) {
    testsupport::mil::registerMLProgramFormat();
    const ParaformerMilNetworks networks;
    for (const auto precision : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) // the hub lists both
        networks.write(repo.path(), precision);
    serve(Repo::paraformerLargeZh);
    const auto tones = testsupport::mil::tones(32000, 11);
    const std::vector<float> audio(tones.begin(), tones.end());

    const auto expected = networks.decode(audio);
    ASSERT_GE(expected.tokens.size(), 3u);
    ASSERT_GT(expected.smallestMargin, 0.01);     // no token within reach of rounding
    ASSERT_GT(expected.smallestFireMargin, 1e-3); // nor a fire
    std::string text;
    for (const int token : expected.tokens) {
        if (token > 2) text += (text.empty() ? "w" : " w") + std::to_string(token);
    }

    EXPECT_EQ(ParaformerManager::load(ParaformerPrecision::fp16)->transcribe(audio), text);
}

} // namespace
} // namespace norvox
