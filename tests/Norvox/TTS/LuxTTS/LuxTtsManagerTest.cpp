/*
 * Drives LuxTtsManager from initialize() to cleanup() against fakes that record encoder and
 * decoder calls and put a chosen number of pauses into a pass. The fixture writes model and
 * pronunciation files to a temporary home. speak() sends plain token ids with a tone prompt, so
 * span sizes, frame counts and noise seeds follow from the id counts and the prompt length. A
 * short text is one pass; a long one is split into spans, where a later span is prompted by the
 * one before it. Derived fixtures script the pauses that trigger re-draws.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsManager.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsContinuation.hpp"
#include "platform/core/CancellationError.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LuxTtsFakes.hpp"
#include "tests/support/LuxTtsFixtures.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <limits>

using norvox::LuxTtsManager;
using norvox::LuxTtsSynthesizer;
using testsupport::failureOf;
namespace fakes = testsupport::luxtts;
namespace fs = std::filesystem;

namespace {

constexpr const char* notInitialized = "LuxTTS is not initialized. Call initialize() first.";

// The tests depend on how many ids there are, so one repeated value is enough.
std::vector<std::int64_t> ids(std::size_t count, std::int64_t id = 40) { return std::vector<std::int64_t>(count, id); }

class LuxTtsManagerTest : public ::testing::Test {
protected:
    // The list gives the number of pauses for successive synthesis passes. The models go into the
    // "luxtts" folder below the directory that manager() passes on, so they are already in place
    // when initialize() looks for them.
    explicit LuxTtsManagerTest(const std::vector<int>& pausesByCall = {}) : kinds(pausesByCall) {
        fakes::writeRepository(home.path() / "Models" / "luxtts");
        fakes::writeResources(home.path() / "bundle", fakes::tinyLexicon(), fakes::tinyAux());
    }
    // A 24 kHz tone prompt of `seconds`, written once per length.
    fs::path promptFile(double seconds) {
        // The length is part of the name, so an existing file can be reused without checking its
        // contents.
        auto path = home.path() / ("prompt-" + std::to_string(seconds) + ".wav");
        if (!fs::exists(path)) {
            testsupport::audio::writeAudioFile(
                path, 24000, {testsupport::audio::sine(300, 24000, static_cast<std::size_t>(seconds * 24000), 0.3F)});
        }
        return path;
    }
    std::unique_ptr<LuxTtsManager> manager(bool initialized = true) {
        auto made = std::make_unique<LuxTtsManager>(norvox::ModelHub::standard(),
                                                    norvox::ResourceBundle(files, home.path() / "bundle"),
                                                    home.path() / "Models", "gpu");
        // Passing false leaves the engine unloaded, for tests of the state before initialize().
        if (initialized) made->initialize();
        return made;
    }
    norvox::LuxTtsSynthesisResult speak(LuxTtsManager& engine, std::size_t textIds, std::size_t promptIds,
                                        double seconds, const LuxTtsManager::Options& options = {}) {
        return engine.synthesizeTokenIds(ids(textIds), promptFile(seconds), ids(promptIds), options);
    }
    testsupport::TempHome home;
    platform::files::FileSystem& files = platform::files::FileSystem::standard();
    fakes::LuxTtsFakes kinds;
};

class LuxTtsManagerRedrawTest : public LuxTtsManagerTest {
protected:
    // The first pass has three pauses, the second one, the third and fourth two each, so the best
    // pass is neither the first nor the last.
    LuxTtsManagerRedrawTest() : LuxTtsManagerTest({3, 1, 2, 2}) {}
};

class LuxTtsManagerOnePauseTest : public LuxTtsManagerTest {
protected:
    LuxTtsManagerOnePauseTest() : LuxTtsManagerTest({1}) {}
};

} // namespace

// All three entry points must refuse before initialize(), and again after cleanup(), which a
// further initialize() reverses.
TEST_F(LuxTtsManagerTest, EveryRoadNeedsInitializeAndCleanupUndoesIt) {
    auto engine = manager(false);
    EXPECT_FALSE(engine->isAvailable());
    const auto prompt = promptFile(1.0);
    const LuxTtsManager::Options options;
    EXPECT_EQ(failureOf([&] { engine->synthesize("alpha", prompt, "beta", options); }), notInitialized);
    EXPECT_EQ(failureOf([&] { engine->synthesizePhonemes("a", prompt, "a", options); }), notInitialized);
    EXPECT_EQ(failureOf([&] { speak(*engine, 10, 10, 1.0); }), notInitialized);

    testsupport::LogCapture log;
    engine->initialize();
    // The second call finds the models loaded and does nothing, hence the single "ready" line in
    // the log.
    engine->initialize();
    EXPECT_EQ(log.messagesContaining("LuxTTS ready (variant: gpu)").size(), 1U);
    EXPECT_TRUE(engine->isAvailable());
    EXPECT_EQ(failureOf([&] { engine->synthesize("", prompt, "alpha", options); }),
              "LuxTTS tokenizer failure: text produced no tokens");
    EXPECT_GT(engine->synthesize("Alpha, beta.", prompt, "gamma delta alpha beta", options).samples.size(), 0U);

    engine->cleanup();
    EXPECT_FALSE(engine->isAvailable());
    EXPECT_EQ(failureOf([&] { speak(*engine, 10, 10, 1.0); }), notInitialized);
    engine->initialize();
    EXPECT_EQ(speak(*engine, 10, 10, 1.0).sampleRate, 48000);
}

TEST_F(LuxTtsManagerTest, PromptFilesAreCheckedAndLongOnesWarned) {
    auto engine = manager();
    const auto missing = home.path() / "missing.wav";
    EXPECT_TRUE(failureOf([&] {
                    engine->synthesizeTokenIds(ids(10), missing, ids(10), {});
                }).starts_with("LuxTTS prompt audio invalid: cannot load " + missing.string() + ": "));
    testsupport::LogCapture log;
    const auto result = speak(*engine, 10, 50, 7.2);
    // Only 5.0 s count: 120,000 samples at 24 kHz, and (120,000 + 128) / 256 rounds down to 469
    // frames.
    EXPECT_EQ(result.promptFrames, 469);
    EXPECT_EQ(log.messagesContaining("LuxTTS prompt is 7.2 s; only the first 5.0 s condition the model").size(), 1U);
}

// The 4.0 s prompt gives 375 frames for 50 ids, or 7.5 frames per token. At speed 0.9 that becomes
// 8.33, so a span of 50 ids takes 416.7 frames, rounded to 417.
TEST_F(LuxTtsManagerTest, LongTextsChainBalancedSpansPromptedByThePassBefore) {
    auto engine = manager();
    testsupport::LogCapture log;
    const std::uint64_t seed = std::numeric_limits<std::uint64_t>::max();
    const auto result = speak(*engine, 100, 50, 4.0, {.speed = 0.9F, .seed = seed});
    EXPECT_TRUE(
        log.contains("LuxTTS continuation synthesis: 100 target tokens in 2 balanced spans (\u2264 56 tokens each)"));
    const auto calls = kinds.calls();
    ASSERT_EQ(calls.encoderTokens.size(), 2U);
    EXPECT_EQ(calls.encoderTokens[0].size(), 100U); // 50 prompt ids + the first span of 50
    EXPECT_EQ(calls.encoderTokens[1].size(), 100U); // the first span prompts the second
    // Each pass takes four decoder steps, so calls 0 to 3 belong to the first span and call 4
    // opens the second.
    ASSERT_EQ(calls.decoder.size(), 8U);
    // The first span runs at the caller's speed; the second at 1.0 over a prompt of exactly D1 frames.
    EXPECT_EQ(calls.decoder[0].frames, 375 + 417);
    EXPECT_EQ(calls.decoder[4].frames, 417 + 417);
    // Seeds advance by 64 per span, wrapping.
    EXPECT_EQ(calls.decoder[0].x, LuxTtsSynthesizer::noise(seed, std::size_t{792} * 100));
    // The largest 64-bit value plus 64 wraps round to 63. The noise holds 100 values per frame,
    // for prompt and new frames together.
    EXPECT_EQ(calls.decoder[4].x, LuxTtsSynthesizer::noise(63, std::size_t{834} * 100));
    EXPECT_EQ(result.sampleRate, 48000);
    EXPECT_EQ(result.promptFrames, 375);
    EXPECT_EQ(result.generatedFrames, 834);
    EXPECT_EQ(result.featuresLength, 375 + 834);
    // Two spans of speech joined with one crossfade: no samples lost beyond the overlap and the trims.
    EXPECT_GT(result.samples.size(), 512U * (416 + 416) - 1440U - 2U * 1440U);
    // A frame is 512 samples at 48 kHz, and each span of 417 frames comes out one frame short,
    // which gives 416 twice. The 1440 samples in the lower bound are 30 ms.
    EXPECT_LE(result.samples.size(), 512U * (416 + 416));

    log.clear();
    speak(*engine, 100, 50, 4.0);
    // Faster speech needs fewer frames per token and so allows longer spans: 62 tokens at 7.5
    // frames take 465, while 56 at 8.33 take 467.
    EXPECT_TRUE(log.contains("in 2 balanced spans (\u2264 62 tokens each)"));

    kinds.reset();
    // The 1.0 s prompt has 94 frames for 50 ids, so 103 ids need only about 194 frames. The split
    // therefore comes from the id count, not from the audio length.
    speak(*engine, 103, 50, 1.0);
    EXPECT_EQ(kinds.calls().encoderTokens.size(), 2U) << "more than 102 ids always chain";
}

TEST_F(LuxTtsManagerTest, AnImplausiblePromptPaceFailsTheChain) {
    auto engine = manager();
    // The prompt is exactly 420 hops of 256 samples, and 420 frames over 30 ids make 14.0 per
    // token. The resulting span of 33 tokens is well above the minimum of 8, so the pace alone
    // causes the failure.
    EXPECT_EQ(failureOf([&] { speak(*engine, 103, 30, 420.0 * 256 / 24000); }),
              "LuxTTS input exceeds the fixed CoreML shape bucket: prompt yields 14.0 mel frames per token (plausible "
              "\u2264 12) at speed 1.0, leaving spans of 33 tokens (minimum 8); trim prompt silence or check that the "
              "transcript matches the clip");
    // The check comes before any model work, so a bad prompt costs no pass.
    EXPECT_TRUE(kinds.calls().encoderTokens.empty());
}

TEST_F(LuxTtsManagerRedrawTest, SurplusPausesAreDrawnAgainAndTheCleanestPassKept) {
    auto engine = manager();
    testsupport::LogCapture log;
    // The 2.0 s prompt has 188 frames for 50 ids, so 100 ids need about 376 frames and stay in one
    // span.
    const auto result = speak(*engine, 100, 50, 2.0, {.seed = 1000, .maxRedraws = 3});
    EXPECT_EQ(result.redraws, 3);
    EXPECT_EQ(result.residualPauses, 1);
    const auto calls = kinds.calls();
    // One first pass and three re-draws at four decoder steps each.
    ASSERT_EQ(calls.decoder.size(), 16U);
    const auto values = static_cast<std::size_t>(calls.decoder[0].frames * 100);
    for (std::size_t attempt = 0; attempt < 4; ++attempt) {
        // A re-draw keeps the same input and moves the seed on by 1, so its noise differs but can
        // be reproduced from the caller's seed.
        EXPECT_EQ(calls.decoder[attempt * 4].x, LuxTtsSynthesizer::noise(1000 + attempt, values)) << attempt;
    }
    namespace continuation = norvox::LuxTtsContinuation;
    // Counting the pauses in the returned audio shows that the second pass was really kept, not
    // just reported.
    EXPECT_EQ(continuation::innerPauseCount(continuation::speechRuns(result.samples, 48000), 48000), 1);
    EXPECT_TRUE(
        log.contains("LuxTTS span 1/1: 3 spurious pause(s) beyond the 0 the text allows; re-drawing (attempt 1)"));
    // The third pass had two pauses, yet the message says 1: it reports the best pass so far, not
    // the latest.
    EXPECT_TRUE(
        log.contains("LuxTTS span 1/1: 1 spurious pause(s) beyond the 0 the text allows; re-drawing (attempt 3)"));
    EXPECT_TRUE(
        log.contains("LuxTTS span 1/1: 1 spurious pause(s) remain after 3 re-draws; keeping the cleanest pass"));

    // The reset also rewinds the list of pauses, so the next pass has three again.
    kinds.reset();
    log.clear();
    const auto once = speak(*engine, 100, 50, 2.0, {.seed = 1000, .maxRedraws = 0});
    EXPECT_EQ(once.redraws, 0);
    // Without re-draws the pauses are still counted and returned, but nothing is logged.
    EXPECT_EQ(once.residualPauses, 3);
    EXPECT_EQ(kinds.calls().decoder.size(), 4U);
    EXPECT_FALSE(log.contains("spurious"));
}

TEST_F(LuxTtsManagerRedrawTest, ACancelledCallStopsBeforeThePass) {
    auto engine = manager();
    const platform::CancellationToken token;
    // The token is cancelled before the call, so not even the encoder may run.
    token.cancel();
    EXPECT_TRUE(testsupport::thrown<platform::CancellationError>(
        [&] { speak(*engine, 10, 50, 2.0, {.cancellation = token}); }));
    EXPECT_TRUE(kinds.calls().encoderTokens.empty());
}

TEST_F(LuxTtsManagerOnePauseTest, ExtraPauseAllowanceSpreadsAllowedPauses) {
    auto engine = manager();
    EXPECT_EQ(speak(*engine, 100, 50, 2.0, {.extraPauseAllowance = 1}).redraws, 0);
    // The call above used up the only entry in the list, but later passes have a pause too: with
    // no allowance, both re-draws are spent and one pause remains.
    const auto strict = speak(*engine, 100, 50, 2.0, {.maxRedraws = 2});
    EXPECT_EQ(strict.redraws, 2);
    EXPECT_EQ(strict.residualPauses, 1);
}
