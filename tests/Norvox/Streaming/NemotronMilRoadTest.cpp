#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Streaming/StreamingNemotronAsrManager.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/NemotronMilFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

using testsupport::nemotron::NemotronMilNetworks;

class NemotronMilRoad : public hubtest::HubTest {};

// The 2240 ms folder downloaded from the hub as ML Programs of the real contracts: streamed in
// pieces that do not align with chunks and finished with a padded last chunk, the transcript and
// its 80 ms timings are the networks' own greedy decoding, over enough chunks for every encoder
// cache and the decoder state to carry across chunk boundaries.
TEST_F(NemotronMilRoad, TranscribesThroughCompiledBundles) {
    const NemotronMilNetworks networks;
    networks.write(repo.path() / *subPath(Repo::nemotronStreaming2240));
    serveRepository(Repo::nemotronStreaming2240, repo.path());
    const auto tones = testsupport::mil::tones(40000, 7);
    const std::vector<float> audio(tones.begin(), tones.end());

    const auto expected = networks.decode(audio);
    ASSERT_GE(expected.tokens.size(), 10u);
    ASSERT_GE(expected.frames.back(), 5 * 4); // tokens up to the sixth of eight chunks
    ASSERT_GT(expected.smallestMargin, 0.05); // beyond the reach of the half-precision encoder output
    std::string text;
    for (const int token : expected.tokens)
        text += (text.empty() ? "w" : " w") + std::to_string(token);

    StreamingNemotronAsrManager engine;
    engine.loadModels();
    EXPECT_EQ(engine.config(), NemotronMilNetworks::geometry());
    for (std::size_t first = 0; first < audio.size(); first += 3000) {
        const auto last = std::min(audio.size(), first + 3000);
        engine.appendAudio(
            *testsupport::audio::monoBuffer(std::vector<float>(audio.begin() + first, audio.begin() + last)));
        engine.processBufferedAudio();
    }
    const auto [transcript, timings] = engine.finishWithTokenTimings();
    EXPECT_EQ(transcript, text);
    ASSERT_EQ(timings.size(), expected.tokens.size());
    for (std::size_t i = 0; i < timings.size(); ++i) {
        EXPECT_EQ(timings[i].tokenId, expected.tokens[i]);
        EXPECT_EQ(std::lround(timings[i].startTime / 0.08), expected.frames[i]);
    }
}

} // namespace
} // namespace norvox
