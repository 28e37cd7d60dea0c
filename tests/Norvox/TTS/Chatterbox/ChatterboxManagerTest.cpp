/*
 * Drives the manager end to end against small fixture models and judges it mostly from outside, by
 * its audio, its errors and the lines it logs. The fixture fills the default cache under a
 * temporary HOME before each test, so a manager built without arguments finds its assets there.
 * Loads are counted through the ready line in the captured log, which shows that requests,
 * explicit initialization and concurrent first calls share one load. The timing line is a static
 * function and is checked on its own with hand-made numbers.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxManager.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxTokenizer.hpp"
#include "tests/support/ChatterboxFakes.hpp"
#include "tests/support/ChatterboxFixtures.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <thread>

using norvox::ChatterboxError;
using norvox::ChatterboxManager;
namespace fixtures = testsupport::chatterbox;

namespace {

// A manager over the default cache of a temporary HOME, filled with the fixture repository.
class ChatterboxManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto repoDir = home.path() / ".cache/norvox/Models/chatterbox-multilingual";
        fixtures::writeRepository(repoDir);
        // The lengths must agree with the request for "hi": 34 voice rows, 5 text ids including
        // the two that frame the text, and 2 more positions give 34 + 5 + 2 = 41. Of the two
        // scripted tokens only the first is counted as speech.
        fixtures::writeModels(repoDir, {.tokens = {5, 6562}, .prefillLength = 41, .textLength = 5});
    }
    // The captured log keeps growing through a test, so this is the total number of loads so far,
    // not those since the last check.
    std::size_t readyLines() const { return log.messagesContaining("Chatterbox Multilingual models ready").size(); }
    testsupport::TempHome home;
    testsupport::LogCapture log;
    fixtures::ChatterboxKinds kinds;
};

} // namespace

TEST(ChatterboxManagerTiming, TheTimingLineRoundsAsLogged) {
    norvox::ChatterboxSynthesizer::Result result;
    result.samples.resize(24000);
    result.speechTokenCount = 25;
    // Whole milliseconds are cut, not rounded: 12.9 prints as 12 and the vocoder's 7.9 as 7.
    // Decode is an average with one decimal, 85 ms / 25 steps = 3.4.
    result.prefillSeconds = 0.0129;
    result.decodeSeconds = 0.085;
    result.decodeSteps = 25;
    result.flowSeconds = 0.005;
    result.vocoderSeconds = 0.0079;
    EXPECT_EQ(ChatterboxManager::timingLine(result),
              "Synthesized 1.00s (25 tokens): prefill 12ms, decode 3.4ms/token, flow 5ms, vocoder 7ms");
    result.decodeSteps = 0; // taken as one step
    EXPECT_EQ(ChatterboxManager::timingLine(result),
              "Synthesized 1.00s (25 tokens): prefill 12ms, decode 85.0ms/token, flow 5ms, vocoder 7ms");
}

TEST_F(ChatterboxManagerTest, TheFirstRequestLoadsOnceAndLanguagesComeInAnyCase) {
    ChatterboxManager manager;
    const auto audio = manager.synthesize("hi", "DE");
    EXPECT_EQ(audio.sampleRate, 24000);
    // 960 samples at 24000 Hz are the 0.04s that the timing line reports.
    EXPECT_EQ(audio.samples.size(), 960u);
    EXPECT_EQ(readyLines(), 1u);
    EXPECT_EQ(log.messagesContaining("Synthesized 0.04s (1 tokens): prefill ").size(), 1u);

    // The code is lowercased before it is looked up, so "DE" passes above and the refusal names
    // "zh" instead of the "ZH" that was given.
    const auto refused = testsupport::thrown<ChatterboxError>([&] { manager.synthesize("hi", "ZH"); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "zh");
    EXPECT_TRUE(std::string(refused->what())
                    .ends_with("Supported: ar, da, de, el, en, es, fi, fr, hi, it, ms, nl, no, "
                               "pl, pt, sv, sw, tr"));
    // An explicit initialization after a request finds the models already loaded, so both counts
    // stay at one.
    manager.initialize();
    EXPECT_EQ(readyLines(), 1u);
    EXPECT_EQ(log.messagesContaining("Chatterbox assets found in cache at ").size(), 1u);

    // An empty text speaks the fixed sentence: its ids fill the prefill.
    kinds.reset();
    const auto tokenizer = norvox::ChatterboxTokenizer::fromJson(fixtures::tokenizerJson());
    const auto sentence =
        tokenizer.encode(norvox::ChatterboxTokenizer::puncNorm("You need to add some text for me to talk."), "en");
    const auto failure = testsupport::thrown<ChatterboxError>([&] { manager.synthesize("", "en"); });
    // The encoded sentence lacks the two framing ids, hence the first + 2; the second is the same
    // two extra positions as in the 41 for "hi". The length is recorded even when the call then
    // fails.
    EXPECT_EQ(kinds.calls().prefillLengths,
              (std::vector<std::int64_t>{34 + static_cast<std::int64_t>(sentence.size()) + 2 + 2}));
    (void)failure; // the scripted models speak only for "hi"
}

TEST_F(ChatterboxManagerTest, TwoFirstCallsTogetherLoadOnce) {
    ChatterboxManager manager;
    std::thread first([&] { manager.initialize(); });
    std::thread second([&] { manager.initialize(); });
    // Both threads are joined before the log is counted, and before the manager they hold by
    // reference goes away.
    first.join();
    second.join();
    EXPECT_EQ(readyLines(), 1u);
    EXPECT_EQ(log.messagesContaining("Chatterbox assets found in cache at ").size(), 1u);
}
