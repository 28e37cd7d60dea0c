/*
 * Streams scripted audio through the engine and checks how decoded windows become end-of-utterance
 * confirmations, token times and text. WindowScript places tokens by window and frame and cuts the
 * audio so that successive calls continue one stream; the fixture's stream() appends a piece and
 * decodes the windows it completes. Expected values follow from window arithmetic: the debounce is
 * counted in window shifts from the window that signals, and a confirmation is stamped with the
 * end of the confirming window's shift.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "tests/Norvox/Streaming/EouEngineFixture.hpp"

#include <map>

namespace eoutest {
namespace {

using eou::FakeCallLog;
using eou::ScriptedAudio;
using norvox::ASRError;
using Times = std::vector<std::int64_t>;

// Audio for whole windows of one chunk size, with tokens placed by window and decoded frame.
struct WindowScript {
    explicit WindowScript(StreamingChunkSize chunkSize) : size(chunkSize) {}

    StreamingChunkSize size;
    std::map<int, int> tokens; // stream frame -> token

    // Window and frame become one stream frame: at ms160, with two frames per window, window 4 and
    // frame 1 give 4 * 2 + 1 = 9. A later call for the same frame replaces the token, so eouAt(w)
    // and at(w, 0, t) cannot both hold. Keep a chained result by value, since the reference points
    // into what is usually a temporary.
    WindowScript& at(int window, int frame, int token) {
        tokens[window * norvox::validOutputLen(size) + frame] = token;
        return *this;
    }
    WindowScript& eouAt(int window) { return at(window, 0, eou::eouToken); }

    // Exactly enough samples for windows [first, first + count).
    std::vector<float> samples(int first, int count) const {
        ScriptedAudio clip(size);
        const int perWindow = norvox::validOutputLen(size);
        // A window reads past the frames it yields, so the clip gets one window of extra frames,
        // plus one for the division that rounds down. With too few, the end iterator below would
        // lie beyond the clip.
        const int frames = (first + count) * perWindow + norvox::chunkSamples(size) / clip.frameSamples() + 1;
        for (int frame = 0; frame < frames; ++frame) {
            const auto it = tokens.find(frame);
            if (it != tokens.end()) {
                clip.token(it->second);
            } else {
                clip.silence();
            }
        }
        auto all = clip.samples();
        const auto shift = static_cast<std::size_t>(norvox::shiftSamples(size));
        const auto begin = static_cast<std::size_t>(first) * shift;
        // The first window's overlap with the window before it was fed already.
        const auto carried = first == 0 ? 0 : static_cast<std::size_t>(norvox::chunkSamples(size)) - shift;
        const auto end =
            begin + static_cast<std::size_t>(norvox::chunkSamples(size)) + static_cast<std::size_t>(count - 1) * shift;
        // At ms160, samples(0, 26) returns 2560 + 25 * 1280 = 34560 samples and samples(26, 4) the
        // following 4 * 1280 = 5120, so the calls join without gap or repeat.
        return {all.begin() + static_cast<std::ptrdiff_t>(begin + carried),
                all.begin() + static_cast<std::ptrdiff_t>(end)};
    }
};

using EouChunkProcessingTest = EouEngineTest;

TEST_F(EouChunkProcessingTest, ConfirmsAnEndOfUtteranceAfterTheDebounce) {
    auto engine = loaded(StreamingChunkSize::ms160);
    Callbacks callbacks;
    callbacks.attach(*engine);
    const auto script = WindowScript{StreamingChunkSize::ms160}.at(0, 0, 3).eouAt(10);
    // The signal in window 10 needs 1280 ms, or 16 shifts of 80 ms, and window 25 is only 15
    // shifts later. Window 26 confirms at (26 + 1) * 80 = 2160 ms; windows 27 to 29 must not
    // confirm again.
    stream(*engine, script.samples(0, 26)); // windows 0 ... 25
    EXPECT_FALSE(engine->eouDetected());
    stream(*engine, script.samples(26, 4));
    EXPECT_TRUE(engine->eouDetected());
    EXPECT_EQ(log.messagesContaining("EOU confirmed at chunk ").size(), 1u);
    EXPECT_TRUE(log.contains("EOU confirmed at chunk 26 (2160ms)"));
    EXPECT_EQ(engine->getEouTimestampsMs(), Times{2160});
    // The partial callback needs tokens, the confirmation a window without them.
    EXPECT_EQ(callbacks.events, (std::vector<std::string>{"partial: w3", "eou: w3"}));
}

TEST_F(EouChunkProcessingTest, DebounceInWindowsOfEachSize) {
    struct Case {
        StreamingChunkSize size;
        int debounceMs;
        int signalWindow;
        int confirmedWindow;
        std::int64_t atMs;
    };
    // At ms320 the debounce is 1280 / 320 = 4 windows, so a signal in window 1 is confirmed in
    // window 5, at 6 * 320 = 1920 ms. A debounce of zero or less confirms in the signalling window
    // itself.
    for (const auto& [size, debounce, signal, confirmed, at] :
         {Case{StreamingChunkSize::ms1280, 1280, 0, 1, 2560}, Case{StreamingChunkSize::ms320, 1280, 1, 5, 1920},
          Case{StreamingChunkSize::ms160, 0, 2, 2, 240}, Case{StreamingChunkSize::ms160, -5, 2, 2, 240}}) {
        SCOPED_TRACE(std::to_string(norvox::durationMs(size)) + " / " + std::to_string(debounce));
        // The last two cases expect the same message, so a line left by the third would let the
        // fourth pass.
        log.clear();
        auto engine = loaded(size, {}, debounce);
        const auto script = WindowScript{size}.eouAt(signal);
        stream(*engine, script.samples(0, confirmed));
        EXPECT_FALSE(engine->eouDetected());
        stream(*engine, script.samples(confirmed, 1));
        EXPECT_TRUE(
            log.contains("EOU confirmed at chunk " + std::to_string(confirmed) + " (" + std::to_string(at) + "ms)"));
        EXPECT_EQ(engine->getEouTimestampsMs(), Times{at});
    }
}

TEST_F(EouChunkProcessingTest, SpeechRestartsTheWaitAndANewRunNeedsASignal) {
    auto engine = loaded(StreamingChunkSize::ms1280, {}, 2560);
    // The debounce is two windows. Were silence enough to start a run, windows 2 to 4 would
    // already confirm; only the signal in window 4 may, two windows later, at 7 * 1280 = 8960 ms.
    const auto script = WindowScript{StreamingChunkSize::ms1280}.eouAt(0).at(1, 0, 9).eouAt(4);
    stream(*engine, script.samples(0, 6)); // the token of window 1 ends the first run
    EXPECT_FALSE(engine->eouDetected());
    stream(*engine, script.samples(6, 1));
    EXPECT_TRUE(log.contains("EOU confirmed at chunk 6 (8960ms)"));
}

TEST_F(EouChunkProcessingTest, ConfirmsOncePerReset) {
    auto engine = loaded(StreamingChunkSize::ms1280);
    // Window 1 confirms the first signal. The token and the second signal would give another
    // confirmation in window 4, but the list must still hold one time.
    const auto script = WindowScript{StreamingChunkSize::ms1280}.eouAt(0).at(2, 0, 9).eouAt(3);
    stream(*engine, script.samples(0, 6));
    EXPECT_EQ(engine->getEouTimestampsMs(), Times{2560});
    engine->reset();
    EXPECT_FALSE(engine->eouDetected());
    stream(*engine, WindowScript{StreamingChunkSize::ms1280}.eouAt(0).samples(0, 2));
    EXPECT_EQ(engine->getEouTimestampsMs(), Times{2560});
    EXPECT_EQ(log.messagesContaining("EOU confirmed at chunk 1 (2560ms)").size(), 2u);
}

TEST_F(EouChunkProcessingTest, TokenTimesCountDecodedFramesOfTheStream) {
    auto engine = loaded(StreamingChunkSize::ms320);
    // Window 3 starts at stream frame 3 * 4 = 12, so frames 0 and 2 fall at 12 * 80 = 960 and 14 *
    // 80 = 1120 ms. At ms160 a frame lasts 40 ms instead.
    stream(*engine, WindowScript{StreamingChunkSize::ms320}.at(3, 0, 5).at(3, 2, 6).samples(0, 5));
    EXPECT_EQ(engine->getTokenTimestampsMs(), (Times{960, 1120}));
    EXPECT_EQ(engine->getRawTokenStrings(), (std::vector<std::string>{"\u2581w5", "\u2581w6"}));
    EXPECT_EQ(engine->getPartialTranscript(), "w5 w6");

    auto fast = loaded(StreamingChunkSize::ms160);
    stream(*fast, WindowScript{StreamingChunkSize::ms160}.at(4, 1, 7).samples(0, 6));
    EXPECT_EQ(fast->getTokenTimestampsMs(), Times{std::int64_t{4 * 2 + 1} * 40});

    EXPECT_EQ(StreamingEouAsrManager::computeTokenTimestampsMs(12, std::vector<int>{0, 2}, 80), (Times{960, 1120}));
    EXPECT_TRUE(StreamingEouAsrManager::computeTokenTimestampsMs(12, std::vector<int>{}, 80).empty());
}

TEST_F(EouChunkProcessingTest, AnIdWithoutAPieceIsNamedInTheRawStringsOnly) {
    auto engine = loaded(StreamingChunkSize::ms160);
    stream(*engine, WindowScript{StreamingChunkSize::ms160}.at(0, 0, 5).at(1, 0, 500).samples(0, 2));
    EXPECT_EQ(engine->getRawTokenStrings(), (std::vector<std::string>{"\u2581w5", "<id:500>"}));
    EXPECT_EQ(engine->getTokenTimestampsMs(), (Times{0, 80}));
    EXPECT_EQ(engine->getPartialTranscript(), "w5");
}

TEST_F(EouChunkProcessingTest, AMissingEncoderOutputKeepsTheWindowPending) {
    eou::EouBundleSpec spec;
    spec.encodedOutput = false;
    auto engine = loaded(StreamingChunkSize::ms160, spec);
    // Exactly one window. Had the failed attempt consumed it, the second would find nothing to
    // decode, would not throw, and would reach FAIL().
    append(*engine, std::vector<float>(2560));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            engine->processBufferedAudio();
            FAIL() << "decoded without encoder frames";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_EQ(error.message(), "Missing encoder output");
        }
    }
    // The same window was tried again, with the caches the first attempt had already stored.
    EXPECT_EQ(FakeCallLog::encoderCacheLengths(), (Times{0, 1}));
    EXPECT_TRUE(engine->getTokenTimestampsMs().empty());
}

} // namespace
} // namespace eoutest
