#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Norvox/TTS/PocketTTS/SentencePieceTokenizer.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/PocketTtsMilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::pocket::PocketTtsMilPack;

class PocketTtsMilRoad : public hubtest::HubTest {};

// The stateful pack downloaded from the hub: the voice's snapshot and the text rows go into the
// caches the two functions share, each generate step attends over them and writes its own row,
// and the latents run through the streaming decoder with its carried states, until the frames
// after end of speech are spoken.
TEST_F(PocketTtsMilRoad, SpeaksTextThroughTheMultifunctionStateModel) {
    const std::string text = "Hi there.";
    const auto normalized = PocketTtsSynthesizer::normalizeText(text, false, PocketTtsLanguage::english);
    const auto ids = SentencePieceTokenizer(PocketTtsMilPack::tokenizerBytes()).encode(normalized.text);
    const auto conditioned = PocketTtsMilPack::voicePositions + static_cast<std::int64_t>(ids.size());
    const PocketTtsMilPack pack(conditioned + 2); // end of speech at the third step
    pack.write(repo.path() / "v2.1" / "english");
    startHub();
    hub->addRepository("Norvale/pocket-tts-coreml", repo.path());

    PocketTtsManager manager("alba", PocketTtsLanguage::english, home.path() / "Models", PocketTtsPrecision::fp16,
                             PocketTtsModelPlacement::aneState);
    manager.initialize();
    const auto result = manager.synthesizeDetailed(text, "alba", {.temperature = 0});

    const auto expected = pack.speak(ids, normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection);
    ASSERT_EQ(result.samples.size(), expected.size());
    EXPECT_EQ(result.frameCount, 2 + normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection);
    // The caches are fp16 states; every other value is fp32.
    testsupport::mil::expectClose(std::vector<double>(result.samples.begin(), result.samples.end()), expected,
                                  testsupport::mil::tolerance("fp16"));
}

} // namespace
} // namespace norvox
