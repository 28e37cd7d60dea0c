/*
 * Streams synthetic audio through the multilingual manager and checks transcript, token times,
 * counters and model runs after each step. A test sets environment switches or the fixture's spec
 * first, because session() writes the variant, loads it, hooks the partial callback and clears the
 * call log in one go. Audio then goes in by process() or processChunk(), and finish() flushes what
 * is left. On loud chunks the encoder gives 5 + (n - 1) mod 3 for the n-th chunk encoded since a
 * fresh state, so the expected words also show which chunks were encoded and in what order.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "platform/core/Environment.hpp"
#include "tests/Norvox/Streaming/NemotronMultilingualFixture.hpp"
#include "tests/support/AudioFixtures.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace nemomltest {
namespace {

using platform::Environment;

constexpr std::size_t chunk = 2560; // 16 mel frames × 160: two encoder frames

// Broadband noise, loud in every mel band.
std::vector<float> loud(std::size_t samples) {
    // The seed is fixed, so each call gives the same sequence and a longer call starts with the
    // samples of a shorter one.
    std::vector<float> audio(samples);
    std::uint32_t state = 12345;
    for (auto& sample : audio) {
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on.
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly, so samples fall in [-0.5, 0.5).
        // Their RMS is near 0.29, far above the thresholds the tests set.
        sample = (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f);
    }
    return audio;
}
std::vector<float> quiet(std::size_t samples) { return std::vector<float>(samples, 0.0f); }
std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A clock that moves one microsecond at every reading, so a stage that runs adds time.
class TickingClock final : public platform::dispatch::Clock {
public:
    // The increment comes before the read, so two readings never match and a stage timed by a
    // start and an end reading costs at least one microsecond. That lets a test take an unchanged
    // time counter as proof that the stage did not run.
    double uptime() const override { return static_cast<double>(++ticks_) * 1e-6; }
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }

private:
    // Mutable because uptime() is const, atomic so that readings from several threads stay
    // distinct.
    mutable std::atomic<std::int64_t> ticks_{0};
};

// A manager over a variant whose encoder gives token 5 on loud frames, decoded by decoder_joint.
class NemotronMultilingualSessionTest : public NemotronMultilingualTest {
protected:
    // Clears all six switches first, so values from the machine running the tests cannot change a
    // result. Blank rescue is then turned off, since its second decoding would add encoder runs
    // and tokens to tests that count them; the rescue tests put it back by passing nullopt.
    NemotronMultilingualSessionTest() {
        for (const char* name :
             {"NORVOX_VAD_RMS_THRESHOLD", "NORVOX_VAD_HANGOVER_CHUNKS", "NORVOX_RESCUE_RMS_THRESHOLD",
              "NORVOX_DISABLE_BLANK_RESCUE", "NORVOX_DISABLE_TRIPLE_STAGE", "NORVOX_ENABLE_SMART_SPECULATIVE"})
            setEnvironment(name, std::nullopt);
        setEnvironment("NORVOX_DISABLE_BLANK_RESCUE", "1");
    }
    // The body runs before the members are destroyed, so the overrides in env_ are still in force
    // at this call.
    ~NemotronMultilingualSessionTest() override { Manager::resetProcessSettings(); }

    // Each override is kept in env_ and so lasts until the fixture goes, also past the end of a
    // loop that sets the same name again. The settings are reset after every change so that the
    // next manager sees the new value; call this before session().
    void setEnvironment(const std::string& name, std::optional<std::string> value) {
        env_.push_back(std::make_unique<Environment::ScopedOverride>(name, std::move(value)));
        Manager::resetProcessSettings();
    }
    std::unique_ptr<Manager> session(Assets assets = {}) {
        // Tests that name no extra models get the fused decoder; a test naming its own list must
        // include what it needs for decoding.
        if (assets.others.empty()) assets.others = {"decoder_joint"};
        // Here -1 means that the test chose no token, so it becomes 5, while -2 passes through
        // unchanged.
        if (assets.encoder.token == -1) assets.encoder.token = 5; // below -1: the encoder stays silent
        auto manager = std::make_unique<Manager>(nullptr, norvox::ModelHub::standard(), clock);
        manager->loadModels(writeVariant(assets));
        // The callback writes to the fixture's vector, so all sessions of one test share partials,
        // and a manager must not outlive the fixture.
        manager->setPartialCallback([this](const std::string& text) { partials.push_back(text); });
        // Loading warms the models up, so the log is cleared last and runs() counts streaming
        // alone. The failOnCall numbers are not affected and still count the warm-up run.
        nemoml::CallLog::reset();
        return manager;
    }

    TickingClock clock;
    std::vector<std::string> partials;

private:
    std::vector<std::unique_ptr<Environment::ScopedOverride>> env_;
};

// Covers audio arriving in uneven pieces: 2559 samples are one short of a chunk and only wait. The
// next call brings 1 + 2560 more, 5120 in all, which makes exactly one loud and one quiet chunk.
TEST_F(NemotronMultilingualSessionTest, ChunksDecodeIntoThePartialTranscript) {
    auto manager = session();
    EXPECT_EQ(manager->process(loud(chunk - 1)), "");
    EXPECT_EQ(manager->counters().chunkCount, 0);
    // process() returns an empty string even when a token came out; the text is read through
    // getPartialTranscript() or the callback.
    EXPECT_EQ(manager->process(joined({loud(1), quiet(chunk)})), "");
    EXPECT_EQ(manager->output().processedChunks, 2);
    EXPECT_EQ(manager->getPartialTranscript(), "w5");
    EXPECT_EQ(partials, (std::vector<std::string>{"w5"})); // once, for the chunk that emitted
    // Two chunks of two encoder frames each.
    EXPECT_EQ(manager->output().absoluteFrameBase, 4);
    const auto timings = manager->getTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.0);
}

TEST_F(NemotronMultilingualSessionTest, ThePartialCallbackMayReadTheManager) {
    auto manager = session();
    std::vector<std::string> seen;
    // The callback calls back into the manager while process() is still on the stack, so it has to
    // be invoked at a point where the manager can be read and its output is complete.
    manager->setPartialCallback([&](const std::string& text) {
        seen.push_back(text + "|" + manager->getPartialTranscript() + "|" +
                       std::to_string(manager->output().processedChunks));
    });
    manager->process(joined({loud(chunk), quiet(chunk)}));
    // With no audio left over, finish() returns the text without a further callback, so seen keeps
    // its single entry.
    EXPECT_EQ(manager->finish(), "w5");
    EXPECT_EQ(seen, (std::vector<std::string>{"w5|w5|2"})); // given once the call's chunks are done
}

// A chunk is committed before the callback hears of it. An exception from the callback therefore
// reaches the caller of process(), but the audio is already consumed and the token kept, and a
// later call neither decodes nor reports it again.
TEST_F(NemotronMultilingualSessionTest, AThrowingPartialCallbackLeavesNoChunkPending) {
    auto manager = session();
    std::vector<std::string> seen;
    manager->setPartialCallback([&](const std::string& text) {
        seen.push_back(text);
        if (seen.size() == 1) throw std::runtime_error("callback failed");
    });
    EXPECT_THROW(manager->process(loud(chunk)), std::runtime_error);
    EXPECT_EQ(manager->output().processedChunks, 1);
    EXPECT_EQ(manager->output().absoluteFrameBase, 2);
    manager->process({}); // the chunk is not decoded a second time
    EXPECT_EQ(manager->getPartialTranscript(), "w5");
    EXPECT_EQ(manager->getTokenTimings().size(), 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"w5"}));
}

TEST_F(NemotronMultilingualSessionTest, TheNextChunkIsEncodedAheadOnlyWhenAllowed) {
    auto manager = session();
    manager->process(joined({loud(chunk), quiet(chunk), loud(chunk)}));
    // The first chunk prefetched the second, the second the third: three encoder runs in all.
    EXPECT_EQ(nemoml::CallLog::runs("encoder"), 3);
    EXPECT_EQ(manager->output().processedChunks, 3);

    // Neither value may alter the result: three chunks cost three encoder runs, and the quiet
    // middle chunk still moves the encoder on, so the third gives 5 + 2 = 7.
    for (const char* value : {"0", ""}) {
        setEnvironment("NORVOX_DISABLE_TRIPLE_STAGE", value);
        auto plain = session();
        plain->process(joined({loud(chunk), quiet(chunk), loud(chunk)}));
        // session() cleared the log, so the runs of the earlier managers are not in this count.
        EXPECT_EQ(nemoml::CallLog::runs("encoder"), 3) << value;
        EXPECT_EQ(plain->getPartialTranscript(), "w5 w7") << value;
    }
}

TEST_F(NemotronMultilingualSessionTest, APrefetchedChunkSpendsNoEncoderTime) {
    auto manager = session();
    // Both spans point into this vector, so it must live until the second processChunk() has
    // returned.
    const auto audio = loud(2 * chunk);
    const std::span<const float> first(audio.data(), chunk);
    const std::span<const float> second(audio.data() + chunk, chunk);
    manager->processChunk(first, second); // encodes the second chunk ahead
    EXPECT_EQ(nemoml::CallLog::runs("encoder"), 2);
    // A copy, so the second call cannot change the values it is compared with.
    const auto before = manager->counters();
    nemoml::CallLog::reset();
    manager->processChunk(second, std::nullopt); // takes the prefetched result
    EXPECT_EQ(nemoml::CallLog::runs("encoder"), 0);
    // With the ticking clock even one timed encoder stage would raise encNanos, so equality means
    // none was timed. The decoder still has to run on the prefetched frames, hence the growth
    // checked next.
    EXPECT_EQ(manager->counters().encNanos, before.encNanos);
    EXPECT_GT(manager->counters().decNanos, before.decNanos);
}

// Each run changes a stateful encoder's state, so running a chunk ahead would move the state
// before its turn. One run per chunk, in order, gives 5, 6 and 7.
TEST_F(NemotronMultilingualSessionTest, StatefulEncodersAreNeverPrefetched) {
    auto manager = session({.stateful = true});
    manager->process(loud(3 * chunk));
    EXPECT_EQ(nemoml::CallLog::runs("encoder"), 3);
    EXPECT_EQ(manager->getPartialTranscript(), "w5 w6 w7");
}

// The failing run is the second chunk's prefetch. The error is logged rather than thrown, and the
// chunk is encoded again in its own turn, so the words match those of an undisturbed stream.
TEST_F(NemotronMultilingualSessionTest, AFailedPrefetchCostsNoDuplicate) {
    auto manager = session({.encoder = {.token = 5, .failOnCall = 3}}); // warm-up, chunk 1, then the prefetch
    manager->process(joined({loud(chunk), quiet(chunk), loud(chunk)}));
    EXPECT_TRUE(log.contains("Next-chunk prefetch failed"));
    EXPECT_EQ(manager->getPartialTranscript(), "w5 w7");
    EXPECT_EQ(manager->output().processedChunks, 3);
}

// A chunk is kept whole or not at all. The failure comes after token 5 was already found, so the
// token, its time and the new caches must all be dropped, while the audio stays queued for another
// try.
TEST_F(NemotronMultilingualSessionTest, AFailedChunkIsRetriedWithoutDuplicates) {
    // decoder_joint runs: the warm-up, the token of frame 0, then the blank step fails.
    auto manager = session({.options = {.failOnCall = 3}});
    const auto before = manager->streamState();
    EXPECT_ANY_THROW(manager->process(loud(chunk)));
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_TRUE(manager->getTokenTimings().empty());
    EXPECT_EQ(manager->streamState().cacheLen, before.cacheLen); // nothing of the chunk was kept
    EXPECT_EQ(manager->output().absoluteFrameBase, 0);
    // Empty input is enough to run the queued chunk again; the decoder failure was set for its
    // third call alone, so this try succeeds.
    manager->process({});
    EXPECT_EQ(manager->getPartialTranscript(), "w5");
    EXPECT_EQ(manager->getTokenTimings().size(), 1u);
}

// A skipped chunk moves the time base but not the encoder. Of the five chunks the first, second
// and fifth are encoded, so the last is the encoder's third and gives 7, though its token sits at
// frame 4 × 2 = 8, or 0.64 s.
TEST_F(NemotronMultilingualSessionTest, EnergyGateSkipsQuietRuns) {
    setEnvironment("NORVOX_VAD_RMS_THRESHOLD", "0.02");
    auto manager = session();
    manager->process(joined({loud(chunk), quiet(chunk), quiet(chunk), quiet(chunk), loud(chunk)}));
    auto counters = manager->counters();
    EXPECT_EQ(counters.vadSkipCount, 2); // the first quiet chunk is processed, the next two skipped
    EXPECT_EQ(manager->output().processedChunks, 3);
    EXPECT_EQ(manager->output().absoluteFrameBase, 10); // skipped chunks still move time on
    EXPECT_EQ(manager->getPartialTranscript(), "w5 w7");
    const auto timings = manager->getTokenTimings();
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_DOUBLE_EQ(timings[1].startTime, 8 * 0.08);

    // The last chunk was loud, so one quiet chunk has to pass before the gate starts to skip
    // again.
    manager->processChunk(quiet(chunk), std::nullopt); // the first quiet one is processed
    const auto base = manager->output().absoluteFrameBase;
    // Skipped time is counted in whole encoder frames of 1280 samples: 8960 give 7, an empty chunk
    // gives 0, and 1000 are less than one frame and give 0. All three still count as skips, taking
    // the counter from 2 to 5.
    manager->processChunk(quiet(8960), std::nullopt);
    manager->processChunk({}, std::nullopt);
    manager->processChunk(quiet(1000), std::nullopt);
    EXPECT_EQ(manager->output().absoluteFrameBase, base + 7);
    EXPECT_EQ(manager->counters().vadSkipCount, 5);
}

// With no threshold set, silence is encoded like any other audio.
TEST_F(NemotronMultilingualSessionTest, GateOffEncodesEveryChunk) {
    auto manager = session();
    manager->process(quiet(4 * chunk));
    EXPECT_EQ(manager->counters().vadSkipCount, 0);
    EXPECT_EQ(manager->output().processedChunks, 4);
}

TEST_F(NemotronMultilingualSessionTest, SpeculativeDecodingFollowsTheSwitch) {
    // The batched joint works on projected encoder frames, so the variant needs the projection
    // output as well as that model; the plain joint serves the case where the switch is off.
    const Assets assets{.others = {"joint", "joint_noencproj_batched"}, .encoder = {.token = 5, .projection = true}};
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, true}, {"FALSE", false}, {" no", true}};
    for (const auto& [value, speculative] : cases) {
        setEnvironment("NORVOX_ENABLE_SMART_SPECULATIVE", value);
        auto manager = session(assets);
        manager->process(loud(chunk));
        EXPECT_EQ(nemoml::CallLog::runs("joint_noencproj_batched") > 0, speculative) << value.value_or("<unset>");
        EXPECT_EQ(manager->getPartialTranscript(), "w5") << value.value_or("<unset>");
    }
}

TEST_F(NemotronMultilingualSessionTest, NoEncoderFramesChangeNothing) {
    // Has to be set before session(), which writes the variant from the spec.
    spec.encoderFrames = 0;
    auto manager = session();
    const auto before = manager->streamState();
    manager->process(loud(chunk));
    const auto after = manager->streamState();
    EXPECT_EQ(after.hState, before.hState);
    EXPECT_EQ(after.lastToken, before.lastToken);
    EXPECT_TRUE(partials.empty());
    // The chunk counts as processed although it gave the decoder nothing to do; otherwise it would
    // stay queued and be encoded again.
    EXPECT_EQ(manager->output().processedChunks, 1);
}

// Follows audio that never fills a chunk. Two and a half chunks are queued by appendAudio()
// without decoding; finish() pads the half to a full chunk, which makes three, then hands out the
// text and clears it together with the timings.
TEST_F(NemotronMultilingualSessionTest, FinishDecodesEverythingPending) {
    auto manager = session();
    manager->appendAudio(*testsupport::audio::monoBuffer(joined({loud(chunk), quiet(chunk), loud(chunk / 2)})));
    EXPECT_EQ(manager->output().processedChunks, 0);
    EXPECT_EQ(manager->finish(), "w5 w7");
    EXPECT_EQ(manager->lastDecodeStats().processedChunks, 3);
    EXPECT_EQ(manager->lastDecodeStats().tokenCount, 2);
    EXPECT_TRUE(manager->getTokenTimings().empty());
    // A second finish() finds no audio and no tokens, so it returns an empty string and resets
    // tokenCount to 0.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(manager->lastDecodeStats().tokenCount, 0);

    manager->process(loud(1)); // one sample, padded with chunk − 1 zeros
    manager->finish();
    // processedChunks runs on across finish() calls: three from before and one padded now.
    EXPECT_EQ(manager->lastDecodeStats().processedChunks, 4);
    manager->process(loud(chunk / 2));
    // finish() empties the timings, so a caller who wants them with the text has to take both in
    // this one call.
    const auto finished = manager->finishWithTokenTimings();
    EXPECT_FALSE(finished.text.empty());
    EXPECT_EQ(finished.timings.size(), 1u);

    Manager unloaded;
    EXPECT_THROW(unloaded.finish(), norvox::ASRError);
    EXPECT_THROW(unloaded.process(loud(chunk)), norvox::ASRError);
}

TEST_F(NemotronMultilingualSessionTest, ResetStartsANewStreamAndCleanupReleases) {
    auto manager = session();
    manager->setLanguage("fr");
    // Comes after setLanguage(), which picks a prompt itself and would replace the 9. The
    // expectations below show that reset() drops text and time but keeps both choices.
    manager->setPromptId(9);
    manager->process(loud(chunk));
    manager->reset();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->output().absoluteFrameBase, 0);
    EXPECT_EQ(manager->promptId(), 9);
    EXPECT_EQ(manager->languageState().currentLanguageCode, "fr");
    manager->cleanup();
    EXPECT_FALSE(manager->models().encoder);
    EXPECT_THROW(manager->process(loud(chunk)), norvox::ASRError);
    EXPECT_TRUE(log.contains("StreamingNemotronMultilingualAsrManager resources cleaned up"));
}

TEST_F(NemotronMultilingualSessionTest, TidiesTerminalPunctuation) {
    // Text that is all whitespace comes back unchanged; other text is trimmed, gets a capital,
    // also beyond ASCII, and a full stop unless it already ends in a mark such as ? or an
    // ellipsis. The ideographic stop depends on a lower-case zh tag, so \"ZH\" gets the ASCII one.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases{
        {"  \n ", std::nullopt, "  \n "},           {" hello world ", std::nullopt, "Hello world."},
        {"wait\u2026", std::nullopt, "Wait\u2026"}, {"\u4F60\u597D", "zh-Hans", "\u4F60\u597D\u3002"},
        {"\u4F60\u597D", "ZH", "\u4F60\u597D."},    {"ok?", "ja", "Ok?"},
        {"\u00E9t\u00E9", "fr", "\u00C9t\u00E9."},
    };
    for (const auto& [text, language, tidied] : cases)
        EXPECT_EQ(Manager::tidyTerminalPunctuation(text, language), tidied) << text;
}

TEST_F(NemotronMultilingualSessionTest, ManagersOfOneSetStreamIndependently) {
    auto assets = Assets{.others = {"decoder_joint"}, .encoder = {.token = 5}};
    // Both managers load from one set, so the models are shared while caches, decoder state and
    // transcript belong to each manager. Any leak between them would put words into the silent
    // stream or shift the cycle of the other.
    const auto set = Manager::preloadShared(writeVariant(assets));
    Manager speaking;
    Manager silent;
    speaking.loadFromShared(set);
    silent.loadFromShared(set);
    std::thread a([&] {
        for (int i = 0; i < 4; ++i)
            speaking.process(joined({loud(chunk), quiet(chunk)}));
    });
    std::thread b([&] {
        for (int i = 0; i < 4; ++i)
            silent.process(quiet(2 * chunk));
    });
    // Both threads must end before finish(), which would otherwise run beside process() on the
    // same manager.
    a.join();
    b.join();
    // Loud audio falls on chunks 1, 3, 5 and 7, which give 5, 7, 6 and 5.
    EXPECT_EQ(speaking.finish(), "w5 w7 w6 w5");
    EXPECT_EQ(silent.finish(), "");
}

TEST_F(NemotronMultilingualSessionTest, RescueSettingsAndLexicalTest) {
    // The whole string has to be a number: a leading space or a trailing letter falls back to
    // 0.0025, while zero and negative values are taken as given.
    const std::vector<std::pair<std::optional<std::string>, float>> thresholds{
        {std::nullopt, 0.0025f}, {"0.01", 0.01f}, {"0", 0.0f}, {"-1", -1.0f}, {" 0.1", 0.0025f}, {"0.1x", 0.0025f}};
    for (const auto& [value, threshold] : thresholds)
        EXPECT_EQ(Manager::parseRescueRmsThreshold(value), threshold) << value.value_or("<unset>");
    // The value is that of a disabling switch but the result says enabled, so the sense is turned
    // round. False, no and 0 in either case leave rescue on; the empty string turns it off.
    const std::vector<std::pair<std::optional<std::string>, bool>> switches{
        {std::nullopt, true}, {"FALSE", true}, {"No", true}, {"0", true}, {"1", false}, {"yes", false}, {"", false}};
    for (const auto& [value, enabled] : switches)
        EXPECT_EQ(Manager::parseBlankRescueEnabled(value), enabled) << value.value_or("<unset>");
    // A letter, digit or ideograph is enough; the word marker U+2581 and punctuation do not count.
    EXPECT_TRUE(Manager::containsLexicalContent("\u2581a"));
    EXPECT_TRUE(Manager::containsLexicalContent("7"));
    EXPECT_TRUE(Manager::containsLexicalContent("\u6771"));
    EXPECT_FALSE(Manager::containsLexicalContent("\u2581,"));
    EXPECT_FALSE(Manager::containsLexicalContent(""));
}

TEST_F(NemotronMultilingualSessionTest, BlankSpansAreDecodedAgainAndTheStreamRestored) {
    setEnvironment("NORVOX_DISABLE_BLANK_RESCUE", std::nullopt);
    auto manager = session({.encoder = {.token = -2}}); // the encoder never yields a token
    // One window is one encoder frame, half a chunk. The audio below has 12 windows, so 6 chunks,
    // with the loud ones opening the third and fourth chunk.
    constexpr std::size_t windowSamples = 1280;
    // loud, quiet, loud: one span; then two quiet windows close it.
    const auto audio = joined({quiet(4 * windowSamples), loud(windowSamples), quiet(windowSamples), loud(windowSamples),
                               quiet(windowSamples), quiet(4 * windowSamples)});
    manager->process(audio);
    const auto before = manager->counters();
    const auto output = manager->output();
    // A span counts as detected when it closes, but as rescued only if its second decoding found
    // lexical content, which a silent encoder cannot give.
    EXPECT_EQ(before.detectedBlankSpanCount, 1);
    EXPECT_EQ(before.blankRescueCount, 0);
    EXPECT_TRUE(log.contains("Blank-span rescue found no lexical content in a "));
    EXPECT_EQ(output.processedChunks, 6);
    EXPECT_EQ(output.absoluteFrameBase, 12);
    // Chunks run for the second decoding enter neither count nor the time base; both match the 12
    // windows that came in.
    EXPECT_EQ(before.chunkCount, 6);
    EXPECT_FALSE(manager->rescueState().inBlankRescue);

    // A single loud window never qualifies.
    auto single = session({.encoder = {.token = -2}});
    single->process(joined({quiet(2 * windowSamples), loud(windowSamples), quiet(5 * windowSamples)}));
    EXPECT_EQ(single->counters().detectedBlankSpanCount, 0);
}

TEST_F(NemotronMultilingualSessionTest, ARescuedSpanIsSplicedInAtItsTime) {
    setEnvironment("NORVOX_DISABLE_BLANK_RESCUE", std::nullopt);
    // Encoding ahead is turned off so that the encoder takes the chunks strictly one at a time.
    setEnvironment("NORVOX_DISABLE_TRIPLE_STAGE", "1");
    // Loud frames give 5 + (chunk - 1) mod 3, counting chunks from the last fresh state: the
    // stream's third and fourth chunks give 7 and 5, pieces without a letter, so the span counts
    // as unheard; its re-decode from a fresh state gives 6 and 7.
    spec.pieces = {{5, "\u2581,"}, {7, "\u2581,"}};
    auto manager = session({.encoder = {.token = 5}});
    constexpr std::size_t windowSamples = 1280;
    const auto audio = joined({quiet(4 * windowSamples), loud(windowSamples), quiet(windowSamples), loud(windowSamples),
                               quiet(windowSamples), quiet(4 * windowSamples)});
    manager->process(audio);
    // Counts spans, not tokens: the log below reports two tokens for this one rescue.
    EXPECT_EQ(manager->counters().blankRescueCount, 1);
    EXPECT_TRUE(log.contains("Blank-span rescue recovered 2 token(s) from a "));
    // The rescued tokens go in after the stream's tokens of their time, at frames 4 and 6.
    std::vector<std::pair<std::string, long>> timed;
    for (const auto& timing : manager->getTokenTimings())
        timed.emplace_back(timing.token, std::lround(timing.startTime / 0.08));
    // At equal times the stream's own token stays first. Frame 4 holds the stream's 7 and then the
    // rescued 6, frame 6 the stream's 5 and then the rescued 7; only the 6 has a piece with a
    // letter.
    EXPECT_EQ(timed, (std::vector<std::pair<std::string, long>>{
                         {"\u2581,", 4}, {"\u2581w6", 4}, {"\u2581,", 6}, {"\u2581,", 6}}));
    EXPECT_EQ(manager->getPartialTranscript(), ", w6 , ,");
    EXPECT_EQ(partials, (std::vector<std::string>{",", ", ,", ", w6 , ,"})); // the splice reported once
    // The stream itself goes on from where it was.
    EXPECT_EQ(manager->output().processedChunks, 6);
    EXPECT_EQ(manager->output().absoluteFrameBase, 12);
}

TEST_F(NemotronMultilingualSessionTest, AFailedRescueLeavesItsChunkDecodedOnce) {
    setEnvironment("NORVOX_DISABLE_BLANK_RESCUE", std::nullopt);
    // With encoding ahead on, the seventh run could be the sixth chunk instead of the rescue.
    setEnvironment("NORVOX_DISABLE_TRIPLE_STAGE", "1");
    // Encoder runs: the warm-up, the five chunks up to the one closing the span, then the rescue's first.
    auto manager = session({.encoder = {.token = -2, .failOnCall = 7}});
    constexpr std::size_t windowSamples = 1280;
    const auto audio = joined({quiet(4 * windowSamples), loud(windowSamples), quiet(windowSamples), loud(windowSamples),
                               quiet(windowSamples), quiet(4 * windowSamples)});
    // The rescue's error reaches the caller, but the fifth chunk was committed before the rescue
    // began. It must not be queued again, and the rescue flag has to be cleared on this path too,
    // or the stream would go on as if still inside a rescue.
    EXPECT_ANY_THROW(manager->process(audio));
    EXPECT_EQ(manager->output().processedChunks, 5);
    EXPECT_FALSE(manager->rescueState().inBlankRescue);
    manager->process({});
    EXPECT_EQ(manager->output().processedChunks, 6); // the sixth chunk only
    EXPECT_EQ(manager->output().absoluteFrameBase, 12);
}

} // namespace
} // namespace nemomltest
