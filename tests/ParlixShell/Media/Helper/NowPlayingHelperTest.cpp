/*
 * Checks the helper's output lines, its parent argument and its loop, with fake players and a
 * recording sleeper, so no real time passes. The lines are also fed to MediaRemoteBridge::decode,
 * which ties the writer to its reader. HelperRun supplies the loop's surroundings: a parent that
 * disappears after a set number of checks and an output that can be closed.
 */
#include "ParlixShell/Media/Helper/NowPlayingHelper.hpp"

#include "ParlixShell/Media/MediaRemoteBridge.hpp"
#include "platform/media/FakeMediaPlayers.hpp"

#include <gtest/gtest.h>

using namespace parlix;
using platform::media::NowPlayingReading;
using platform::media::PlayerState;

TEST(NowPlayingHelperTest, LinesAreCompactJsonWithTheKeysInOrderAndReadBackByTheBridge) {
    struct Row {
        std::optional<NowPlayingReading> reading;
        std::string line;
    };
    const Row rows[] = {
        {NowPlayingReading{true, true, "org.mpris.MediaPlayer2.vlc"},
         R"({"available":true,"playing":true,"hasItem":true,"owner":"org.mpris.MediaPlayer2.vlc"})"},
        {NowPlayingReading{false, false, ""}, R"({"available":true,"playing":false,"hasItem":false,"owner":""})"},
        {NowPlayingReading{false, true, "quote\"back\\slash"},
         R"({"available":true,"playing":false,"hasItem":true,"owner":"quote\"back\\slash"})"},
        {std::nullopt, R"({"available":false})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(NowPlayingHelper::line(row.reading), row.line);
        auto decoded = MediaRemoteBridge::decode(row.line);
        // A reading that is absent must decode to nothing, and a present one to a state. The
        // assertion also guards the dereference below.
        ASSERT_EQ(decoded.has_value(), row.reading.has_value());
        if (decoded) {
            // The comparison goes through from() because a reading with no item, no playback and
            // no owner becomes an unavailable state, although its line says "available":true.
            EXPECT_EQ(*decoded, MediaWatch::NowPlaying::from(*row.reading));
        }
    }
}

TEST(NowPlayingHelperTest, TheParentArgumentIsAPositiveDecimalNumberOnly) {
    // The whole text must be digits: a sign, a leading space or a trailing letter rejects it, and
    // so does zero. The last row has 20 digits, more than a 64-bit long can hold.
    const std::pair<std::string, std::optional<long>> rows[] = {
        {"4242", 4242},
        {"1", 1},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {" 12", std::nullopt},
        {"+12", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(NowPlayingHelper::parentArgument(text), expected);
    }
}

namespace {

// With parentGoneAfter at 3, checks one to three answer 4242, the expected parent, and the fourth
// answers 1, as for a process whose parent has died and that init has adopted.
struct HelperRun {
    platform::media::FakeMediaPlayers players;
    platform::RecordingSleeper sleeper;
    std::vector<std::string> written;
    std::size_t parentChecks = 0;
    std::size_t parentGoneAfter = 3; // checks while the parent is still there
    bool outputOpen = true;

    int run() {
        return NowPlayingHelper::run({
                                         .players = players,
                                         .parentPid = [this] { return ++parentChecks <= parentGoneAfter ? 4242L : 1L; },
                                         .write =
                                             [this](std::string_view line) {
                                                 // A closed output keeps nothing and reports false,
                                                 // which stands for a failed write.
                                                 if (outputOpen) written.emplace_back(line);
                                                 return outputOpen;
                                             },
                                         .sleeper = sleeper,
                                     },
                                     4242);
    }
};

} // namespace

TEST(NowPlayingHelperTest, WritesALineEveryIntervalUntilTheParentIsGone) {
    HelperRun helper;
    helper.players.setPlayers(
        std::vector<PlayerState>{{"org.mpris.MediaPlayer2.vlc", PlayerState::Status::playing, true}});
    EXPECT_EQ(helper.run(), 0);
    // The line feed is added by run(); line() returns the text without it.
    const std::string line = R"({"available":true,"playing":true,"hasItem":true,"owner":"org.mpris.MediaPlayer2.vlc"})"
                             "\n";
    EXPECT_EQ(helper.written, (std::vector<std::string>{line, line, line}));
    // Three sleeps for three lines: the loop also waits after the last line, and the fourth parent
    // check then ends it.
    EXPECT_EQ(helper.sleeper.durations(), std::vector<std::chrono::nanoseconds>(3, std::chrono::milliseconds(350)));
}

TEST(NowPlayingHelperTest, EndsWhenThePlayersCannotBeReadOrNobodyReads) {
    HelperRun unreadable;
    // No list at all means the players could not be read, which ends the run with status 1 even
    // though the parent is still there.
    unreadable.players.setPlayers(std::nullopt);
    EXPECT_EQ(unreadable.run(), 1);
    EXPECT_EQ(unreadable.written, std::vector<std::string>{"{\"available\":false}\n"}) << "says so before it ends";

    HelperRun unread;
    unread.outputOpen = false;
    EXPECT_EQ(unread.run(), 1);
    // The failed write ends the run at once, before any wait.
    EXPECT_TRUE(unread.sleeper.durations().empty());

    HelperRun orphan;
    // The parent is checked before the first write, so an orphan writes nothing and still ends
    // with status 0.
    orphan.parentGoneAfter = 0;
    EXPECT_EQ(orphan.run(), 0);
    EXPECT_TRUE(orphan.written.empty());
}
