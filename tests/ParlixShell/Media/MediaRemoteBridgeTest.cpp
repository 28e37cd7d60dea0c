/*
 * Tests how the bridge turns the helper's output into a state and keeps the helper running.
 * Decoding is tested on single lines; the other tests drive a fake child through the launcher,
 * with a manual clock and queue. Output or an exit is handed to the child, the queue is run, and
 * snapshot() shows the result. A state is lost by an invalid or unavailable line, by age, by too
 * much unfinished output, by the helper's exit or by stop().
 */
#include "ParlixShell/Media/MediaRemoteBridge.hpp"

#include "platform/dispatch/ManualQueue.hpp"
#include "platform/media/FakeProcessLauncher.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace parlix;
using NowPlaying = MediaWatch::NowPlaying;

namespace {

struct DecodeRow {
    std::string line;
    std::optional<NowPlaying> expected;
};

const std::string playingLine =
    R"({"available":true,"playing":true,"hasItem":true,"owner":"org.mpris.MediaPlayer2.vlc"})";
const NowPlaying playingVlc{true, true, "org.mpris.MediaPlayer2.vlc"};

// The owner is pasted in without escaping, so it must not contain quotes or backslashes that would
// break the JSON. hasItem stays false, leaving a nonempty owner or playback to make the state
// available.
std::string ownerLine(const std::string& owner, bool playing = false) {
    return R"({"available":true,"playing":)" + std::string(playing ? "true" : "false") +
           R"(,"hasItem":false,"owner":")" + owner + "\"}";
}

class MediaRemoteBridgeTest : public ::testing::Test {
protected:
    // Runs the work the bridge queued while it was being constructed, so that the helper has been
    // launched before a test body asks for it.
    MediaRemoteBridgeTest() { queue.runUntilIdle(); }

    // After a restart this is the new child; a test that still needs the old one must keep its
    // pointer.
    std::shared_ptr<platform::media::FakeChild> helper() { return launcher.latest(); }
    // Hands output to the bridge as the pipe's reader would, then lets the bridge queue run.
    void read(const std::string& bytes) {
        helper()->output(bytes);
        queue.runUntilIdle();
    }

    // The order matters: the bridge uses the queue and the launcher, and the queue uses the clock,
    // so each is declared after what it needs and destroyed before it.
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue{clock};
    platform::media::FakeProcessLauncher launcher;
    MediaRemoteBridge bridge{
        {.launcher = launcher, .helper = "/opt/parlix/parlix-nowplaying", .queue = &queue, .parentPid = 4242}};
};

} // namespace

TEST(MediaRemoteBridgeDecodeTest, StateLines) {
    const std::string longOwner(513, 'o');
    // Playback, an item or a nonempty owner is each enough for an available state; with none of
    // them the line is valid but the state is unavailable, which differs from no state at all. The
    // owner limit counts bytes: "ж" takes two in UTF-8, so 510 letters plus it make 512 and pass,
    // while 511 plus it make 513 and fail. Missing keys, wrong types and invalid UTF-8 give no
    // state.
    const DecodeRow rows[] = {
        {playingLine, playingVlc},
        {R"({"available":true,"playing":false,"hasItem":true,"owner":""})", NowPlaying{true, false, ""}},
        {R"({"available":true,"playing":false,"hasItem":false,"owner":"x"})", NowPlaying{true, false, "x"}},
        {R"({"available":true,"playing":true,"hasItem":false,"owner":""})", NowPlaying{true, true, ""}},
        {R"({"available":true,"playing":false,"hasItem":false,"owner":""})", NowPlaying{false, false, ""}},
        {R"({"owner":"é","hasItem":false,"playing":false,"available":true})", NowPlaying{true, false, "é"}},
        {ownerLine(std::string(512, 'o')), NowPlaying{true, false, std::string(512, 'o')}},
        {ownerLine(longOwner), std::nullopt},
        {ownerLine(std::string(510, 'x') + "ж"), NowPlaying{true, false, std::string(510, 'x') + "ж"}},
        {ownerLine(std::string(511, 'x') + "ж"), std::nullopt}, // 513 bytes in 512 characters
        {R"({"available":false})", std::nullopt},
        {R"({"available":false,"playing":true,"hasItem":true,"owner":"x"})", std::nullopt},
        {R"({"playing":true,"hasItem":true,"owner":"x"})", std::nullopt},
        {R"({"available":true,"playing":true,"hasItem":true})", std::nullopt},
        {R"({"available":true,"hasItem":true,"owner":"x"})", std::nullopt},
        {R"({"available":true,"playing":true,"owner":"x"})", std::nullopt},
        {R"({"available":"true","playing":true,"hasItem":true,"owner":"x"})", std::nullopt},
        {R"({"available":true,"playing":1,"hasItem":true,"owner":"x"})", std::nullopt},
        {R"({"available":true,"playing":true,"hasItem":true,"owner":7})", std::nullopt},
        {R"({"available":true,"playing":true,"hasItem":null,"owner":"x"})", std::nullopt},
        {"[true]", std::nullopt},
        {"", std::nullopt},
        {R"({"available":true,"playing":true,)", std::nullopt},
        {"{\"available\":true,\"playing\":true,\"hasItem\":true,\"owner\":\"\xff\"}", std::nullopt},
    };
    for (const auto& row : rows) {
        // Shortened because some owners are over 500 bytes long.
        SCOPED_TRACE(row.line.substr(0, 100));
        EXPECT_EQ(MediaRemoteBridge::decode(row.line), row.expected);
    }
}

TEST_F(MediaRemoteBridgeTest, StartsTheHelperWithTheParentIdAndNoStateYet) {
    ASSERT_EQ(launcher.children().size(), 1u);
    // The parent id travels as decimal text, the form that NowPlayingHelper::parentArgument reads.
    platform::media::LaunchRequest expected{"/opt/parlix/parlix-nowplaying", {"4242"}};
    EXPECT_EQ(helper()->request(), expected);
    EXPECT_EQ(bridge.snapshot(), std::nullopt);
}

TEST_F(MediaRemoteBridgeTest, LinesAreSplitAcrossAndWithinReads) {
    read(ownerLine("first") + "\n" + playingLine + "\n");
    EXPECT_EQ(bridge.snapshot(), playingVlc) << "both lines parsed, in order";

    // The first 20 bytes end inside the "playing" key, so the bridge has to hold the fragment
    // until the rest and its line feed arrive.
    read(ownerLine("split").substr(0, 20));
    EXPECT_EQ(bridge.snapshot(), playingVlc) << "half a line changes nothing";
    read(ownerLine("split").substr(20) + "\n");
    EXPECT_EQ(bridge.snapshot(), (NowPlaying{true, false, "split"}));

    read(R"({"available":false})"
         "\n");
    EXPECT_EQ(bridge.snapshot(), std::nullopt) << "unavailable is unknown at once";
    // The valid line comes first because the state was already unknown; the garbage after it must
    // clear what that line set.
    read(playingLine + "\n" + "garbage\n");
    EXPECT_EQ(bridge.snapshot(), std::nullopt) << "an invalid line is unknown too";
}

TEST_F(MediaRemoteBridgeTest, AStateCountsForTwoSeconds) {
    read(playingLine + "\n");
    // Only the clock moves and the queue is not run, so the age has to be judged when snapshot()
    // is called.
    clock.advance(2.0);
    EXPECT_EQ(bridge.snapshot(), playingVlc) << "exactly 2.0 s old is still fresh";
    clock.advance(0.1);
    EXPECT_EQ(bridge.snapshot(), std::nullopt) << "2.1 s without a line";
    read(playingLine + "\n");
    EXPECT_EQ(bridge.snapshot(), playingVlc) << "a new line is fresh again";
}

TEST_F(MediaRemoteBridgeTest, OnlyOutputWithoutALineFeedCountsAgainstTheCap) {
    read(playingLine + "\n");
    // The state line before this was complete and no longer counts, so these bytes reach the cap
    // of 32768 exactly.
    read(std::string(32768, 'x'));
    EXPECT_EQ(bridge.snapshot(), playingVlc) << "32768 bytes without a line feed are kept";
    read("x");
    EXPECT_EQ(bridge.snapshot(), std::nullopt) << "one more byte drops the output and the state";
    read("\n" + playingLine + "\n");
    EXPECT_EQ(bridge.snapshot(), playingVlc) << "the dropped bytes were gone: the next line stands alone";

    std::string burst;
    // The loop stops above 40000 bytes, past the cap, but each line ends in a line feed. Only the
    // short tail sent after the burst is left to count.
    while (burst.size() <= 40000)
        burst += ownerLine("burst") + "\n";
    read(burst + playingLine + "\n" + R"({"available")");
    EXPECT_EQ(bridge.snapshot(), playingVlc) << "a burst of whole lines longer than the cap is parsed";
    // Completes the tail to {"available":false}. Had the tail been dropped, this piece alone would
    // be invalid and give the same unknown state.
    read(R"(:false})"
         "\n");
    EXPECT_EQ(bridge.snapshot(), std::nullopt) << "the unterminated tail of the burst was kept";
}

TEST_F(MediaRemoteBridgeTest, AHelperThatEndsIsRestartedTwoSecondsLater) {
    read(playingLine + "\n");
    // Kept because helper() returns the replacement once the restart has happened.
    auto first = helper();
    first->exit(0);
    queue.runUntilIdle();
    // The clock has not moved, so the state is gone because of the exit and not because of its
    // age.
    EXPECT_EQ(bridge.snapshot(), std::nullopt) << "the state goes with the helper";
    EXPECT_TRUE(first->dropped());

    first->output(playingLine + "\n");
    queue.runUntilIdle();
    EXPECT_EQ(bridge.snapshot(), std::nullopt) << "late output of the ended helper is dropped";

    // The restart is due 2.0 seconds after the exit was handled: at 1.9 there is still one
    // attempt, and the next 0.1 brings the second.
    queue.advance(1.9);
    EXPECT_EQ(launcher.attempts(), 1u);
    queue.advance(0.1);
    ASSERT_EQ(launcher.attempts(), 2u);
    read(playingLine + "\n");
    EXPECT_EQ(bridge.snapshot(), playingVlc);
}

TEST_F(MediaRemoteBridgeTest, AHelperThatCannotStartIsTriedAgainEveryTwoSeconds) {
    // Set before the exit so that the restarts fail. The first launch and the failures at 2 and 4
    // seconds make three attempts; the third shows that a failed start is itself retried, with no
    // child left to exit.
    launcher.failWith(ENOENT);
    helper()->exit(1);
    queue.advance(2.0);
    queue.advance(2.0);
    EXPECT_EQ(launcher.attempts(), 3u);
    EXPECT_EQ(bridge.snapshot(), std::nullopt);
    // Launches work again from here, and the attempt due at 6 seconds is the fourth.
    launcher.failWith(std::nullopt);
    queue.advance(2.0);
    EXPECT_EQ(launcher.attempts(), 4u);
    read(playingLine + "\n");
    EXPECT_EQ(bridge.snapshot(), playingVlc);
}

TEST_F(MediaRemoteBridgeTest, StopEndsTheHelperForGood) {
    read(playingLine + "\n");
    auto running = helper();
    bridge.stop();
    EXPECT_EQ(running->terminateCount(), 1);
    EXPECT_TRUE(running->dropped());
    // No time has passed since the line was read, so it is stop() that cleared the state.
    EXPECT_EQ(bridge.snapshot(), std::nullopt);
    // Output and an exit that arrive after stop() must neither bring the state back nor schedule a
    // restart; 10 seconds would cover five restart delays.
    running->output(playingLine + "\n");
    running->exit(15);
    queue.advance(10.0);
    EXPECT_EQ(launcher.attempts(), 1u) << "no restart after stop";
    EXPECT_EQ(bridge.snapshot(), std::nullopt);
}
