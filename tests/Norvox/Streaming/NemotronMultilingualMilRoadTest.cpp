#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/NemotronMultilingualMilFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>

namespace norvox {
namespace {

using Networks = testsupport::nemotron::NemotronMultilingualMilNetworks;

class NemotronMultilingualMilRoad : public hubtest::HubTest {
protected:
    // The French 320 ms variant downloaded from the hub as ML Programs of the real contracts and
    // shared with a manager: in French, with the decoder seeded by the French tag, the audio
    // streamed in pieces and finished with a padded last chunk gives the networks' own greedy
    // decoding; the tags it emits stay out of the text and the timings.
    void transcribesThroughCompiledBundles(bool statefulEncoder) {
        const Networks networks(statefulEncoder);
        networks.write(repo.path() / "latin/320ms");
        serveRepository(Repo::nemotronMultilingual, repo.path());
        const auto tones = testsupport::mil::tones(40000, 7);
        const std::vector<float> audio(tones.begin(), tones.end());

        const auto expected = networks.decode(audio, Networks::frenchPrompt, Networks::frenchTag);
        ASSERT_GE(expected.tokens.size(), 10u);
        ASSERT_GE(expected.frames.back(), 5 * 4); // tokens up to the sixth of eight chunks
        ASSERT_GT(expected.smallestMargin, 0.05); // beyond the reach of the half-precision encoder output
        std::string text;
        std::vector<std::size_t> words; // the tokens that are not tags
        for (std::size_t i = 0; i < expected.tokens.size(); ++i) {
            const int token = expected.tokens[i];
            if (token == Networks::frenchTag || token == Networks::germanTag) continue;
            text += (text.empty() ? "w" : " w") + std::to_string(token);
            words.push_back(i);
        }
        ASSERT_LT(words.size(), expected.tokens.size()); // a tag among them

        StreamingNemotronMultilingualAsrManager manager;
        manager.loadFromShared(StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared("fr", 320));
        EXPECT_EQ(manager.streamState().encoderState != nullptr, statefulEncoder);
        manager.setLanguage("fr");
        manager.setForcedPrefix(true);
        EXPECT_EQ(manager.promptId(), Networks::frenchPrompt);
        for (std::size_t first = 0; first < audio.size(); first += 12000)
            manager.process(std::span(audio).subspan(first, std::min<std::size_t>(12000, audio.size() - first)));
        const auto finished = manager.finishWithTokenTimings();
        EXPECT_EQ(finished.text, text);
        EXPECT_EQ(manager.lastDecodeStats().tokenCount, static_cast<std::int64_t>(expected.tokens.size()));
        EXPECT_EQ(manager.detectedLanguage(), "fr"); // the seeded tag's, before any the stream emits
        ASSERT_EQ(finished.timings.size(), words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(finished.timings[i].tokenId, expected.tokens[words[i]]);
            EXPECT_EQ(std::lround(finished.timings[i].startTime / 0.08), expected.frames[words[i]]);
        }
    }
};

// The caches go in and out of the encoder as tensors, and each chunk's successor is encoded
// ahead while the chunk decodes.
TEST_F(NemotronMultilingualMilRoad, TranscribesThroughCompiledBundles) { transcribesThroughCompiledBundles(false); }

// The encoder keeps its caches in half-precision states of the manager's stream.
TEST_F(NemotronMultilingualMilRoad, TranscribesThroughAStatefulEncoder) { transcribesThroughCompiledBundles(true); }

} // namespace
} // namespace norvox
