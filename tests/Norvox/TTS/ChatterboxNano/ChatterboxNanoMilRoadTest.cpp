#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoManager.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoTokenizer.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/ChatterboxFixtures.hpp"
#include "tests/support/ChatterboxNanoMilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::chatterbox::ChatterboxNanoMilRepository;

class ChatterboxNanoMilRoad : public hubtest::HubTest {};

// The four models of the standard capacity downloaded from the hub as ML Program bundles: the
// voice, the text and the speech start fill the prefill, whose full caches seed the decode
// model's 24 fp16 states; each step feeds the chosen code back until end of speech, and the
// codes with the three silence tokens run through the flow and the vocoder with the seeded noise.
TEST_F(ChatterboxNanoMilRoad, SpeaksThroughThePrefillTheStatefulDecodeFlowAndVocoder) {
    testsupport::chatterbox::writeNanoTokenizer(repo.path());
    const ChatterboxNanoTokenizer tokenizer(platform::files::FileSystem::standard(),
                                            repo.path() / "tokenizer/vocab.json", repo.path() / "tokenizer/merges.txt",
                                            repo.path() / "tokenizer/added_tokens.json");
    const auto textIds = tokenizer.encode(ChatterboxNanoTokenizer::puncNorm("hi hi"));
    const auto prefillLength = 34 + static_cast<std::int64_t>(textIds.size()) + 1;
    const ChatterboxNanoMilRepository repository(prefillLength - 1 + 5); // five codes, then end of speech
    repository.write(repo.path());
    startHub();
    hub->addRepository("Norvale/chatterbox-nano-coreml", repo.path());

    const ChatterboxNanoSynthesizer::Settings settings{
        .temperature = 1, .topK = 1, .topP = 1, .repetitionPenalty = 1, .seed = 13};
    ChatterboxNanoManager manager(ChatterboxNanoOutputCapacity::standard);
    const auto audio = manager.synthesize("hi hi", settings);

    const auto expected = repository.speak(textIds, settings.seed);
    ASSERT_EQ(expected.codes.size(), 5U);
    testsupport::mil::expectSpoken(audio.samples, expected, testsupport::mil::tolerance("fp32"));
}

} // namespace
} // namespace norvox
