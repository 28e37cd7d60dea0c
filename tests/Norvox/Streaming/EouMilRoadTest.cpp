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

struct Road {
    StreamingChunkSize size;
    bool fused; // the fused decoder and joint, from a folder
};

Repo repositoryOf(StreamingChunkSize size) {
    switch (size) {
    case StreamingChunkSize::ms160: return Repo::parakeetEou160;
    case StreamingChunkSize::ms320: return Repo::parakeetEou320;
    case StreamingChunkSize::ms1280: return Repo::parakeetEou1280;
    }
    return Repo::parakeetEou160;
}

// Every chunk size on the reference path (the decoder and the joint), from the hub; and the fused
// path, from a folder that holds the fused model beside the set (the hub fetches only the
// required files).
class EouMilRoad : public hubtest::HubTest, public ::testing::WithParamInterface<Road> {};

TEST_P(EouMilRoad, TranscribesAndConfirmsTheEndOfUtterance) {
    const auto [size, fused] = GetParam();
    setEnvironment("NRVX_EOU_FUSED", fused ? std::optional<std::string>("1") : std::nullopt);
    const testsupport::eou::EouMilNetworks networks(size);
    const auto folder = (fused ? local.path() : repo.path()) / std::string(modelSubdirectory(size));
    networks.write(folder);
    if (fused) networks.writeFused(folder);
    serveRepository(repositoryOf(size), repo.path());
    // 1 s of speech, then silence long enough for the 1280 ms debounce: the end of utterance is
    // confirmed `confirming` windows after the one that signals it.
    const std::int64_t shift = shiftSamples(size);
    const std::int64_t shiftMs = shift / 16;
    const std::int64_t confirming = 1280 / shiftMs;
    const std::int64_t windows = (16000 + shift - 1) / shift + confirming + 4;
    const auto tones = testsupport::mil::tones(16000, 13);
    std::vector<float> audio(tones.begin(), tones.end());
    audio.resize(static_cast<std::size_t>(chunkSamples(size) + (windows - 1) * shift), 0.0f);
    const auto expected = networks.decode(audio);
    ASSERT_GT(expected.smallestMargin, 1e-3); // no decision within reach of rounding

    // Tokens at (window · decoded frames + frame) · frame duration; id 15 has no piece.
    const std::int64_t decoded = validOutputLen(size);
    std::vector<std::int64_t> times;
    std::vector<std::string> pieces;
    std::string text;
    std::size_t lastSpoken = 0;
    for (std::size_t w = 0; w < expected.windows.size(); ++w) {
        const auto& window = expected.windows[w];
        for (std::size_t i = 0; i < window.tokens.size(); ++i) {
            const int token = window.tokens[i];
            times.push_back((static_cast<std::int64_t>(w) * decoded + window.frames[i]) * (shiftMs / decoded));
            pieces.push_back(token == 15 ? "<id:15>" : "\xE2\x96\x81w" + std::to_string(token));
            if (token != 15) text += (text.empty() ? "w" : " w") + std::to_string(token);
            lastSpoken = w;
        }
    }
    ASSERT_GT(times.size(), 10u);
    // The first end-of-utterance signal after the last spoken window starts the run, which is
    // confirmed at the end of the shift of the window `confirming` later.
    auto start = lastSpoken + 1;
    while (start < expected.windows.size() && !expected.windows[start].endOfUtterance)
        ++start;
    ASSERT_LT(start + static_cast<std::size_t>(confirming), expected.windows.size());
    const auto confirmedMs = (static_cast<std::int64_t>(start) + confirming + 1) * shiftMs;

    StreamingEouAsrManager engine(nullptr, size);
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

INSTANTIATE_TEST_SUITE_P(
    Roads, EouMilRoad,
    ::testing::Values(Road{StreamingChunkSize::ms160, false}, Road{StreamingChunkSize::ms160, true},
                      Road{StreamingChunkSize::ms320, false}, Road{StreamingChunkSize::ms1280, false}),
    [](const auto& info) {
        return std::string(modelSubdirectory(info.param.size)) + (info.param.fused ? "Fused" : "Reference");
    });

} // namespace
} // namespace norvox
