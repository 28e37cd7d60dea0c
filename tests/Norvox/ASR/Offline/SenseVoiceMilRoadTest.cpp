#include "Norvox/ASR/Offline/SenseVoiceConfig.hpp"
#include "Norvox/ASR/Offline/SenseVoiceManager.hpp"
#include "tests/Norvox/ASR/Offline/OfflineFixture.hpp"
#include "tests/support/SenseVoiceMilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::sensevoice::SenseVoiceMilNetworks;

class SenseVoiceMilRoad : public offlinetest::OfflineHubTest {};

// The model set downloaded from the hub as ML Programs of the real contracts: the text, tags and
// language of two seconds are the greedy CTC decoding of the networks' own logits, query frames
// included.
TEST_F(SenseVoiceMilRoad, TranscribesThroughCompiledBundles) {
    testsupport::mil::registerMLProgramFormat();
    const SenseVoiceMilNetworks networks;
    networks.write(repo.path());
    serve(Repo::senseVoiceSmall);
    const auto tones = testsupport::mil::tones(32000, 13);
    const std::vector<float> audio(tones.begin(), tones.end());

    const auto expected =
        networks.recognise(audio, SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
    ASSERT_FALSE(expected.text.empty());
    ASSERT_FALSE(expected.tags.empty());
    ASSERT_GT(expected.smallestMargin, 0.01); // no frame within reach of rounding

    const auto recognised = SenseVoiceManager::load(SenseVoiceEncoderPrecision::fp16)->transcribeDetailed(audio);
    EXPECT_EQ(recognised.text, expected.text);
    EXPECT_EQ(recognised.tags, expected.tags);
    EXPECT_EQ(recognised.language, expected.language);
}

} // namespace
} // namespace norvox
