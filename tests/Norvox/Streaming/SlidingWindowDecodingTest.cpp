/*
 * Streams scripted audio through a SlidingWindowAsrManager and checks how the texts of overlapping
 * windows become one transcript. A window's text first counts as volatile and moves to the
 * confirmed transcript when a later window is confirmed; finish() returns both joined. Where
 * transcripts are read in mid-stream, the expected updates are received first, so that those
 * windows are known to be decoded. The last tests call the static text and frame helpers directly.
 */
#include "tests/Norvox/Streaming/SlidingWindowFixture.hpp"

#include <thread>

namespace slidingtest {
namespace {

// Windows on whole encoder frames: a 10.24 s chunk (128 frames) with 1.92 s (24 frames) of
// context on each side, so that every window reads the script as written.
SlidingWindowAsrConfig alignedConfig() {
    // 128 frames of 1280 samples are 163840 samples, 10.24 s. With both contexts a window spans
    // 176 frames or 14.08 s.
    SlidingWindowAsrConfig config;
    config.chunkSeconds = 10.24;
    config.leftContextSeconds = 1.92;
    config.rightContextSeconds = 1.92;
    return config;
}

// Waits for `count` updates of a channel.
std::vector<norvox::SlidingWindowTranscriptionUpdate> take(SlidingWindowAsrManager::Updates& updates, int count) {
    std::vector<norvox::SlidingWindowTranscriptionUpdate> taken;
    for (int i = 0; i < count; ++i) {
        auto update = updates.receive();
        // An empty result ends the wait early, so callers check the size.
        if (!update) break;
        taken.push_back(std::move(*update));
    }
    return taken;
}

TEST_F(SlidingWindowTest, ConfidentWindowsPromoteTheTextBeforeThem) {
    // One word in the chunk of each of four windows, with the probabilities 0.9, 0.9, 0.7, 0.9.
    tdt::ScriptedAudio clip;
    // The windows read frames 0-152, 104-280, 232-408 and 360-536, so each holds one of the words.
    const std::pair<int, float> words[] = {{62, 0.9f}, {187, 0.9f}, {312, 0.7f}, {437, 0.9f}};
    int frame = 0;
    for (const auto& [at, probability] : words) {
        // frame is the first one not yet written: after the word at 62 it is 63, so 187 - 63 = 124
        // silent frames follow.
        clip.silence(at - frame).token(firstId + at, 1, probability);
        frame = at + 1;
    }
    clip.silence(536 - frame); // the fourth window ends at frame 536
    const auto bundle = models({{firstId + 62, "\u2581A"},
                                {firstId + 187, "\u2581B"},
                                {firstId + 312, "\u2581C"},
                                {firstId + 437, "\u2581D"}});
    auto engine = started(alignedConfig(), &bundle);
    const auto updates = engine->transcriptionUpdates();
    stream(*engine, clip.samples());
    const auto four = take(*updates, 4);
    ASSERT_EQ(four.size(), 4u);
    std::vector<std::string> texts;
    texts.reserve(four.size());
    for (const auto& update : four)
        texts.push_back(update.text + (update.isConfirmed ? "+" : "-"));
    // A plus marks a confirmed update; the 0.7 window misses the threshold.
    EXPECT_EQ(texts, (std::vector<std::string>{"A+", "B+", "C-", "D+"}));
    EXPECT_FLOAT_EQ(four[2].confidence, 0.7f);
    // Confirming D promotes the text before it, the unconfirmed C included; D itself stays
    // volatile.
    EXPECT_EQ(engine->confirmedTranscript(), "A B C");
    EXPECT_EQ(engine->volatileTranscript(), "D");
    EXPECT_EQ(engine->finish(), "A B C D");
}

TEST_F(SlidingWindowTest, AWindowWithoutTokensIsPublishedUnconfirmed) {
    auto engine = started();
    const auto updates = engine->transcriptionUpdates();
    // 13 s fill one window of the default configuration: an 11 s chunk and its 2 s right context.
    stream(*engine, std::vector<float>(std::size_t{13} * 16000));
    const auto update = updates->receive();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, "");
    EXPECT_FLOAT_EQ(update->confidence, 0.1f);
    EXPECT_FALSE(update->isConfirmed);
    // No boosting session is set, which leaves the list absent and not empty.
    EXPECT_FALSE(update->ctcDetectedTerms.has_value());
    EXPECT_EQ(engine->volatileTranscript(), "");
    // A flush window of a stream shorter than the confirmation context is never confirmed.
    auto brief = started();
    const auto briefUpdates = brief->transcriptionUpdates();
    stream(*brief, speech(4));
    // 4 s do not fill a chunk, so the window is decoded here.
    brief->finish();
    const auto flushed = briefUpdates->receive();
    ASSERT_TRUE(flushed);
    EXPECT_FALSE(flushed->isConfirmed);
    EXPECT_TRUE(log.contains("): insufficient context (4.0s) - updated volatile 'w100"));
}

TEST_F(SlidingWindowTest, AWordDecodedAgainIsTakenBackOnce) {
    // Each window decodes its right context too; the next one decodes the last word again.
    auto engine = started(alignedConfig());
    const auto updates = engine->transcriptionUpdates();
    // The third window ends at frame 3 * 128 + 24 = 408, where the clip ends too.
    stream(*engine, speech(3 * 10.24 + 1.92));
    ASSERT_EQ(take(*updates, 3).size(), 3u);
    const auto transcript =
        SlidingWindowAsrManager::appendingVolatile(engine->confirmedTranscript(), engine->volatileTranscript());
    EXPECT_EQ(transcript, wordsOfFrames(0, 3 * 128 + 24));
    EXPECT_EQ(engine->finish(), wordsOfFrames(0, 3 * 128 + 24));
}

TEST_F(SlidingWindowTest, AfterAFailedWindowTheNextDecodesWithAFreshState) {
    const auto failingOnce = models({}, R"({"failFirstCalls": 1})");
    auto engine = started(alignedConfig(), &failingOnce);
    const auto updates = engine->transcriptionUpdates();
    stream(*engine, speech(2 * 10.24 + 1.92));
    // Two windows fit the clip, but the failed one publishes no update. The other begins at frame
    // 128 - 24 = 104.
    const auto decoded = take(*updates, 1);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_TRUE(log.contains("Model processing error (window failure #1): Model processing failed: "));
    EXPECT_TRUE(log.contains("Attempting error recovery for: Model processing failed: "));
    EXPECT_TRUE(log.contains("Recovering from model processing error - resetting decoder state"));
    EXPECT_TRUE(log.contains("Successfully reset decoder state during error recovery"));
    // The failed window's audio is missing; the second window starts at its left context.
    EXPECT_EQ(decoded[0].text, wordsOfFrames(104, 2 * 128 + 24));
    engine->finish();
    EXPECT_TRUE(log.contains("1 window(s) failed during streaming; transcript may be missing segments"));
}

TEST(SlidingWindowRoutines, FrameOffsetsAndTranscriptPieces) {
    const std::vector<std::int64_t> frames{0, 3};
    // An encoder frame is 1280 samples and a partial frame is dropped: 1279 adds 0, and 144000 /
    // 1280 = 112.5 adds 112.
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset(frames, 1279), frames);
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset(frames, 1280), (std::vector<std::int64_t>{1, 4}));
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset(frames, 144000), (std::vector<std::int64_t>{112, 115}));

    EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("", ""), "");
    EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("a b", ""), "a b");
    EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("", "c"), "c");
    EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("a b", "c"), "a b c");

    // The tail has to be a whole word: catalog ends in log but is kept.
    EXPECT_EQ(SlidingWindowAsrManager::removingLastWord("the catalog", "log"), std::nullopt);
    EXPECT_EQ(SlidingWindowAsrManager::removingLastWord("the log", "log"), "the");
    // Removing the sole word gives an empty text, which differs from nullopt for no match.
    EXPECT_EQ(SlidingWindowAsrManager::removingLastWord("log", "log"), "");
    EXPECT_EQ(SlidingWindowAsrManager::removingLastWord("log book", "log"), std::nullopt);
}

// A rescoring result with the three fields the rendered-word rule reads.
norvox::RescoringResult replacement(std::string original, std::optional<std::string> written, bool applied = true) {
    norvox::RescoringResult result;
    result.originalWord = std::move(original);
    result.replacementWord = std::move(written);
    result.shouldReplace = applied;
    return result;
}

TEST(SlidingWindowRoutines, RenderedLastWordFollowsTheLatestMatchingReplacement) {
    using List = std::vector<norvox::RescoringResult>;
    const auto rendered = [](std::string_view raw, std::string_view text, const List& list) {
        return SlidingWindowAsrManager::renderedLastWord(raw, text, list);
    };
    // Case and closing punctuation are ignored in the match: "Zenith." finds "zenith", and the
    // written form comes back without the full stop.
    EXPECT_EQ(rendered("ship it to Zenith.", "ship it to Zenyth.", {replacement("zenith", "Zenyth")}), "Zenyth");
    // The latest applied match decides; one that is not applied does not count.
    EXPECT_EQ(
        rendered("to zenith", "to Zenith", {replacement("Zenith", "Zenyth"), replacement("zenith", "ZNTH", false)}),
        "Zenyth");
    // The last match wins though its replacement is empty, so the word comes from the text and not
    // from the earlier Zenyth.
    EXPECT_EQ(rendered("to zenith", "to Zenith", {replacement("zenith", "Zenyth"), replacement("zenith", "")}),
              "Zenith");
    EXPECT_EQ(rendered("ship it", "ship it", {replacement("zenith", "Zenyth")}), "it");
    // Either side being blank gives no word.
    EXPECT_EQ(rendered("", "words here", {}), std::nullopt);
    EXPECT_EQ(rendered("word", "  ", {}), std::nullopt);
}

} // namespace
} // namespace slidingtest
