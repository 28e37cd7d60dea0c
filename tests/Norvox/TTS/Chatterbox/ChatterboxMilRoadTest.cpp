#include "Norvox/TTS/Chatterbox/ChatterboxManager.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxTokenizer.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/ChatterboxMilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::chatterbox::ChatterboxMilRepository;

class ChatterboxMilRoad : public hubtest::HubTest {};

// The four models downloaded from the hub as ML Program bundles: the voice and the text fill
// the guided prefill, whose full caches seed the decode model's 60 fp16 states; each step feeds
// the chosen code back, the alignment heads keep the end of speech allowed, and the codes run
// through the flow and the vocoder with the seeded noise.
TEST_F(ChatterboxMilRoad, SpeaksThroughTheGuidedPrefillTheStatefulDecodeFlowAndVocoder) {
    const auto tokenizer = ChatterboxTokenizer::fromJson(testsupport::chatterbox::tokenizerJson());
    std::vector<std::int64_t> textIds{255};
    for (const auto id : tokenizer.encode(ChatterboxTokenizer::puncNorm("hi"), "en"))
        textIds.push_back(id);
    textIds.push_back(0);
    ASSERT_LE(textIds.size(), 5U); // a text the alignment rule never holds back
    const auto prefillLength = 34 + static_cast<std::int64_t>(textIds.size()) + 2;
    const ChatterboxMilRepository repository(prefillLength - 1 + 6); // six codes, then end of speech
    repository.write(repo.path());
    startHub();
    hub->addRepository("Norvale/chatterbox-multilingual-coreml", repo.path());

    const ChatterboxSynthesizer::Settings settings{
        .cfgWeight = 0.5, .temperature = 0, .repetitionPenalty = 1, .minP = 0, .topP = 1, .seed = 11};
    ChatterboxManager manager;
    const auto audio = manager.synthesize("hi", "en", settings);

    const auto expected = repository.speak(textIds, settings.cfgWeight, settings.seed);
    ASSERT_EQ(expected.codes.size(), 6U);
    testsupport::mil::expectSpoken(audio.samples, expected, testsupport::mil::tolerance("fp32"));
}

} // namespace
} // namespace norvox
