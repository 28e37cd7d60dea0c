#include "Norvox/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsManager.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsPrompt.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/NeuTtsMilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::neutts::NeuTtsMilRepository;

class NeuTtsMilRoad : public hubtest::HubTest {};

// The three models downloaded from the hub as ML Program bundles: the prefill's full caches
// seed the decode model's 56 fp16 states, each decoded token writes its row into them and
// attends over the prompt and every token before it, and the codes run through the codec.
TEST_F(NeuTtsMilRoad, SpeaksThroughThePrefillTheStatefulDecodeAndTheCodec) {
    const NeuTtsMilRepository repository;
    repository.write(repo.path());
    startHub();
    hub->addRepository("Norvale/neutts-2e-coreml", repo.path());

    NeuTtsManager manager;
    const auto audio = manager.synthesize("hi hi", {.speaker = "paul", .emotion = "happy", .topK = 1});

    const NeuTtsBpeTokenizer tokenizer(platform::files::FileSystem::standard(), repo.path() / "tokenizer.json");
    const auto reference =
        NeuTtsPrompt::SpeakerReference::fromJson(platform::files::readText(repo.path() / "samples/paul.json"));
    const auto expected =
        repository.speak(NeuTtsPrompt::buildIds(tokenizer, "hi hi", reference, "happy"), NeuTtsConstants::minNewTokens);
    // The codes rest on fp16 caches; the codec is fp32.
    testsupport::mil::expectSpoken(audio.samples, expected, testsupport::mil::tolerance("fp32"));
}

} // namespace
} // namespace norvox
