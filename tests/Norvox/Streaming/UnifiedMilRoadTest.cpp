#include "Norvox/Streaming/StreamingUnifiedAsrManager.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/UnifiedMilFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace norvox {
namespace {

using testsupport::unified::UnifiedMilNetworks;

class UnifiedMilRoad : public hubtest::HubTest {};

// The 2080 ms model set downloaded from the hub as ML Programs of the real contracts: six seconds
// streamed in pieces re-run the full-context encoder on growing, then sliding windows, and the
// transcript and its timings are the networks' own greedy decoding of every frame once.
TEST_F(UnifiedMilRoad, TranscribesThroughCompiledBundles) {
    const UnifiedMilNetworks networks;
    networks.write(repo.path());
    serveRepository(Repo::parakeetUnified, repo.path());
    const auto tones = testsupport::mil::tones(96000, 11);
    const std::vector<float> audio(tones.begin(), tones.end());

    const auto expected = networks.decode(audio);
    ASSERT_GE(expected.tokens.size(), 10u);
    ASSERT_GE(expected.frames.back(), 52);    // tokens in the fourth window's chunk or later
    ASSERT_GT(expected.smallestMargin, 1e-3); // beyond single-precision noise
    std::string text;
    for (const int token : expected.tokens)
        text += (text.empty() ? "w" : " w") + std::to_string(token);

    StreamingUnifiedAsrManager engine(nullptr, UnifiedMilNetworks::config(), UnifiedEncoderPrecision::int8);
    engine.loadModels();
    for (std::size_t first = 0; first < audio.size(); first += 7000) {
        const auto count = std::min<std::size_t>(7000, audio.size() - first);
        engine.appendAudio(*testsupport::audio::monoBuffer(std::span(audio).subspan(first, count)));
        engine.processBufferedAudio();
    }
    EXPECT_EQ(engine.finish(), text);
    const auto timings = engine.consumeTokenTimings();
    ASSERT_EQ(timings.size(), expected.tokens.size());
    for (std::size_t i = 0; i < timings.size(); ++i) {
        EXPECT_EQ(timings[i].tokenId, expected.tokens[i]);
        EXPECT_EQ(std::lround(timings[i].startTime / 0.08), expected.frames[i]);
    }
}

} // namespace
} // namespace norvox
