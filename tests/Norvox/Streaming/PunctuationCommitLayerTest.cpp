#include "Norvox/Streaming/PunctuationCommitLayer.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/dispatch/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace norvox {
namespace {

using Reason = std::optional<CommitReason>;

// A layer with the full stop, question and exclamation marks and a 0.5 s debounce, its timer on
// a hand-driven queue, and every update the callback received.
class PunctuationCommitLayerTest : public ::testing::Test {
protected:
    explicit PunctuationCommitLayerTest(bool commitOnTimeout = true)
        : layer(0.5, {".", "?", "!"}, commitOnTimeout, queue) {
        layer.setUpdateCallback([this](const CommitLayerUpdate& update) { published.push_back(update); });
    }

    static void expectTexts(const CommitLayerUpdate& update, const std::string& committed, const std::string& ghost,
                            const Reason& reason) {
        EXPECT_EQ(update.committedText, committed);
        EXPECT_EQ(update.ghostText, ghost);
        EXPECT_EQ(update.totalText, committed + ghost);
        EXPECT_EQ(update.lastCommitReason, reason);
    }

    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue{clock};
    PunctuationCommitLayer layer;
    std::vector<CommitLayerUpdate> published;
};

TEST_F(PunctuationCommitLayerTest, CommitsUpToTheLastMark) {
    struct Case {
        const char* text;
        const char* committed;
        const char* ghost;
        const char* mark;
    };
    for (const auto& [text, committed, ghost, mark] : {
             Case{"Hello. two words", "Hello. ", "two words", "."},
             Case{"Done!", "Done! ", "", "!"},                    // no white space after: one blank
             Case{"Why?   so", "Why?   ", "so", "?"},             // all of it goes with the mark
             Case{"One. Two? three", "One. Two? ", "three", "?"}, // the last mark wins
             Case{"Wait.\n next", "Wait.\n ", "next", "."},
         }) {
        SCOPED_TRACE(text);
        layer.reset();
        const auto update = layer.processPartialText(text);
        expectTexts(update, committed, ghost, CommitReason::punctuation(mark));
        EXPECT_EQ(queue.pendingCount(), 0u) << "a commit starts no timer";
    }
}

TEST_F(PunctuationCommitLayerTest, EachCallAppendsItsTextUpToTheMark) {
    // The argument is the whole uncommitted text; nothing is compared with what was committed.
    layer.processPartialText("Hi. there");
    expectTexts(layer.processPartialText("there. Bye"), "Hi. there. ", "Bye", CommitReason::punctuation("."));
}

TEST_F(PunctuationCommitLayerTest, MarksAreWholeCharacters) {
    PunctuationCommitLayer wide(0.5, {"\u3002", "\u2026"}, true, queue);
    expectTexts(wide.processPartialText("\u4F60\u597D\u3002\u518D\u89C1"), "\u4F60\u597D\u3002 ", "\u518D\u89C1",
                CommitReason::punctuation("\u3002"));
    // A full stop carrying a combining mark is another character and commits nothing.
    expectTexts(layer.processPartialText("so.\u0301 on"), "", "so.\u0301 on", std::nullopt);
    EXPECT_THROW(PunctuationCommitLayer(0.5, {".."}, true, queue), std::invalid_argument);
    EXPECT_THROW(PunctuationCommitLayer(0.5, {""}, true, queue), std::invalid_argument);
}

TEST_F(PunctuationCommitLayerTest, GhostTextIsCommittedAfterTheDebounce) {
    expectTexts(layer.processPartialText("still talking"), "", "still talking", std::nullopt);
    queue.advance(0.49);
    EXPECT_EQ(published.size(), 1u);
    queue.advance(0.01);
    ASSERT_EQ(published.size(), 2u);
    expectTexts(published.back(), "still talking", "", CommitReason::debounceTimeout());
    EXPECT_EQ(published.back().timestamp, clock.now());
}

TEST_F(PunctuationCommitLayerTest, ANewPartialRestartsTheWait) {
    layer.processPartialText("one");
    queue.advance(0.4);
    layer.processPartialText("one two");
    queue.advance(0.4); // 0.8 s after the first text, 0.4 s after the second
    EXPECT_EQ(published.size(), 2u);
    queue.advance(0.1);
    ASSERT_EQ(published.size(), 3u);
    expectTexts(published.back(), "one two", "", CommitReason::debounceTimeout());
    queue.advance(5);
    EXPECT_EQ(published.size(), 3u);
}

TEST_F(PunctuationCommitLayerTest, AnEmptyPartialCommitsNothingWhenTheTimerFires) {
    layer.processPartialText("");
    queue.advance(1);
    EXPECT_EQ(published.size(), 1u);
    expectTexts(published.front(), "", "", std::nullopt);
}

TEST_F(PunctuationCommitLayerTest, EndOfUtteranceAndManualCommitJoinTheGhost) {
    layer.processPartialText("Hi.");
    layer.processPartialText("there");
    // The committed "Hi. " ends in white space already; a text ending in a mark gets one blank.
    expectTexts(layer.processEOU(), "Hi. there", "", CommitReason::endOfUtterance());
    expectTexts(layer.processEOU(), "Hi. there", "", CommitReason::endOfUtterance());
    layer.processPartialText("again");
    expectTexts(layer.manualCommit(), "Hi. there again", "", CommitReason::manualCommit());
    queue.advance(5);
    EXPECT_EQ(published.size(), 6u) << "the commits cancelled the pending timers";

    // Committed text ending in a mark without white space (here the full stop is no mark) and
    // one word of ghost text are joined with one blank.
    PunctuationCommitLayer questions(0.5, {"?"}, true, queue);
    questions.processPartialText("Hi.");
    expectTexts(questions.manualCommit(), "Hi.", "", CommitReason::manualCommit());
    questions.processPartialText("there");
    expectTexts(questions.processEOU(), "Hi. there", "", CommitReason::endOfUtterance());
}

TEST_F(PunctuationCommitLayerTest, ResetPublishesThreeEmptyTexts) {
    layer.processPartialText("Hello. world");
    clock.advance(2);
    layer.reset();
    expectTexts(published.back(), "", "", std::nullopt);
    EXPECT_EQ(layer.lastUpdateTime(), clock.now());
    queue.advance(5);
    EXPECT_EQ(published.size(), 2u);
}

TEST_F(PunctuationCommitLayerTest, RefusesADebounceItCannotWaitFor) {
    for (const double bad : {-0.1, std::nan(""), std::numeric_limits<double>::infinity(), 3600.5})
        EXPECT_THROW(PunctuationCommitLayer(bad, {"."}, true, queue), std::invalid_argument) << bad;
    EXPECT_NO_THROW(PunctuationCommitLayer(0, {"."}, true, queue));
}

TEST_F(PunctuationCommitLayerTest, ATimerOutlivingItsLayerDoesNothing) {
    int calls = 0;
    {
        PunctuationCommitLayer shortLived(0.5, {"."}, true, queue);
        shortLived.setUpdateCallback([&](const CommitLayerUpdate&) { ++calls; });
        shortLived.processPartialText("pending");
    }
    queue.advance(1);
    EXPECT_EQ(calls, 1);
}

// Partial texts race with timers firing on a real queue: whoever wins, the committed text only
// grows and every update is consistent.
TEST(PunctuationCommitLayerRaceTest, TimersAndCallsAreSerialised) {
    platform::dispatch::SerialQueue timers("com.norvox.test.commit-timers");
    std::mutex lock;
    std::vector<CommitLayerUpdate> updates;
    {
        PunctuationCommitLayer layer(0.0002, {"."}, true, timers);
        layer.setUpdateCallback([&](const CommitLayerUpdate& update) {
            const std::lock_guard guard(lock);
            updates.push_back(update);
        });
        for (int i = 0; i < 300; ++i) {
            layer.processPartialText(i % 50 == 49 ? "end." : "w" + std::to_string(i));
            if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        layer.processEOU();
    }
    const std::lock_guard guard(lock);
    ASSERT_FALSE(updates.empty());
    std::string committed;
    for (const auto& update : updates) {
        EXPECT_EQ(update.totalText, update.committedText + update.ghostText);
        EXPECT_EQ(update.committedText.rfind(committed, 0), 0u) << update.committedText;
        committed = update.committedText;
    }
    EXPECT_EQ(updates.back().lastCommitReason, CommitReason::endOfUtterance());
}

class NoTimeoutCommitLayerTest : public PunctuationCommitLayerTest {
protected:
    NoTimeoutCommitLayerTest() : PunctuationCommitLayerTest(false) {}
};

TEST_F(NoTimeoutCommitLayerTest, NeverCommitsByTime) {
    layer.processPartialText("waiting");
    queue.advance(60);
    ASSERT_EQ(published.size(), 1u);
    expectTexts(layer.processEOU(), "waiting", "", CommitReason::endOfUtterance());
}

} // namespace
} // namespace norvox
