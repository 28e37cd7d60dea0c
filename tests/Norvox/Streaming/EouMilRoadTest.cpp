// The end-of-utterance engine's road on the hub's ML Program bundles: the 160 ms model set
// loaded by the engine, then a stream of speech and silence decoded window by window with the
// encoder's caches and the decoder's state carried.
#include "Norvox/Streaming/StreamingEouAsrManager.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/EouMilFixtures.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

// On the reference path (the decoder and the joint), from the hub; and on the fused one, from a
// folder that holds the fused model beside the set (the hub fetches only the required files).
class EouMilRoad : public hubtest::HubTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EouMilRoad, TranscribesAndConfirmsTheEndOfUtterance) {
    const bool fused = GetParam();
    setEnvironment("NRVX_EOU_FUSED", fused ? std::optional<std::string>("1") : std::nullopt);
    const testsupport::eou::EouMilNetworks networks;
    const auto folder = (fused ? local.path() : repo.path()) / "160ms";
    networks.write(folder);
    if (fused) networks.writeFused(folder);
    serveRepository(Repo::parakeetEou160, repo.path());
    // 1 s of speech, then 1.8 s of silence: long enough for the debounce.
    const auto tones = testsupport::mil::tones(16000, 13);
    std::vector<float> audio(tones.begin(), tones.end());
    audio.resize(44800, 0.0f);
    const auto expected = networks.decode(audio);
    ASSERT_GT(expected.smallestMargin, 1e-3); // no decision within reach of rounding

    // Tokens at (window · 2 + frame) · 40 ms; id 15 has no piece.
    std::vector<std::int64_t> times;
    std::vector<std::string> pieces;
    std::string text;
    std::size_t lastSpoken = 0;
    for (std::size_t w = 0; w < expected.windows.size(); ++w) {
        const auto& window = expected.windows[w];
        for (std::size_t i = 0; i < window.tokens.size(); ++i) {
            const int token = window.tokens[i];
            times.push_back((static_cast<std::int64_t>(w) * 2 + window.frames[i]) * 40);
            pieces.push_back(token == 15 ? "<id:15>" : "\xE2\x96\x81w" + std::to_string(token));
            if (token != 15) text += (text.empty() ? "w" : " w") + std::to_string(token);
            lastSpoken = w;
        }
    }
    ASSERT_GT(times.size(), 20u);
    // The first end-of-utterance signal after the last spoken window starts the run; 16 windows
    // later (1280 ms of shifts) it is confirmed, at the end of that window's shift.
    auto start = lastSpoken + 1;
    while (start < expected.windows.size() && !expected.windows[start].endOfUtterance)
        ++start;
    ASSERT_LT(start + 16, expected.windows.size());
    const auto confirmedMs = static_cast<std::int64_t>(start + 17) * 80;

    StreamingEouAsrManager engine(nullptr, StreamingChunkSize::ms160);
    std::vector<std::string> ends;
    engine.setEouCallback([&](const std::string& transcript) { ends.push_back(transcript); });
    if (fused)
        engine.loadModelsFrom(folder);
    else
        engine.loadModels();
    engine.appendAudio(*testsupport::audio::monoBuffer(audio));
    engine.processBufferedAudio();

    EXPECT_EQ(engine.getTokenTimestampsMs(), times);
    EXPECT_EQ(engine.getRawTokenStrings(), pieces);
    EXPECT_EQ(engine.getPartialTranscript(), text);
    EXPECT_EQ(engine.getEouTimestampsMs(), std::vector<std::int64_t>{confirmedMs});
    EXPECT_EQ(ends, std::vector<std::string>{text});
    EXPECT_EQ(engine.finish(), text); // the padded rest is silence
    EXPECT_EQ(log.contains("NRVX_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)"), fused);
}

INSTANTIATE_TEST_SUITE_P(Paths, EouMilRoad, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fused" : "Reference"; });

} // namespace
} // namespace norvox
