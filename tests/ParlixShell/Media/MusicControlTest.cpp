#include "ParlixShell/Media/MusicControl.hpp"

#include "platform/dispatch/ManualQueue.hpp"
#include "tests/support/LineLog.hpp"

#include <gtest/gtest.h>

using namespace parlix;
using platform::media::MediaCommand;
using NowPlaying = MediaWatch::NowPlaying;
using Lines = std::vector<std::string>;

namespace {

const std::string music = "org.mpris.MediaPlayer2.music";
const std::string other = "org.mpris.MediaPlayer2.other";
const std::string pausedLine = "музыка: пауза отправлена (" + music + "), долг записан — верну после записи";

NowPlaying playing(const std::string& owner) { return {true, true, owner}; }
NowPlaying paused(const std::string& owner) { return {true, false, owner}; }

struct Sent {
    MediaCommand command;
    std::string owner;
    bool operator==(const Sent&) const = default;
};

// A scripted player world: the state the control reads, and a sender that records commands and
// makes the player follow them after `obeyAfter` seconds (never when absent).
class MusicControlTest : public ::testing::Test {
protected:
    void make(bool withSender = true) {
        MusicControl::Dependencies deps{.mainQueue = queue, .readState = [this] { return state; }};
        deps.log = log.sink();
        if (withSender) {
            deps.sender = [this](MediaCommand command, const std::string& owner) {
                sent.push_back({command, owner});
                if (!accepting) return false;
                if (obeyAfter) {
                    queue.postAfter(*obeyAfter, [this, command] {
                        if (state) state->playing = command == MediaCommand::play;
                    });
                }
                return true;
            };
        }
        control = std::make_unique<MusicControl>(std::move(deps));
    }
    // A recording while `music` plays: paused at once, with the debt written down.
    void pauseWhileMusicPlays() {
        state = playing(music);
        control->pauseForRecording();
        ASSERT_TRUE(control->pausedByUs());
        queue.advance(1.0);
        ASSERT_EQ(state, paused(music));
        sent.clear();
        log.lines.clear();
    }

    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue{clock};
    testsupport::LineLog log;
    std::optional<NowPlaying> state;
    std::vector<Sent> sent;
    bool accepting = true;
    std::optional<double> obeyAfter = 0.3;
    std::unique_ptr<MusicControl> control;
};

struct PauseRow {
    const char* what;
    std::optional<NowPlaying> state;
    bool withSender;
    bool accepting;
    std::vector<Sent> sent;
    Lines lines;
    bool debt;
};

struct ResumeRow {
    const char* what;
    std::function<void(std::optional<NowPlaying>&)> duringRecording;
    std::optional<double> obeyAfter;
    bool accepting;
    std::vector<Sent> sent;
    Lines lines;
};

} // namespace

TEST_F(MusicControlTest, PauseForRecording) {
    const PauseRow rows[] = {
        {"nothing plays", paused(music), true, true, {}, {}, false},
        {"no player at all", NowPlaying{false, false, ""}, true, true, {}, {}, false},
        {"unknown state",
         std::nullopt,
         true,
         true,
         {},
         {"музыка: состояние плеера узнать не удалось — не трогаю"},
         false},
        {"playing, owner unknown",
         playing(""),
         true,
         true,
         {},
         {"музыка: плеер не определён — вслепую ничего не запускаю"},
         false},
        {"the player refuses",
         playing(music),
         true,
         false,
         {{MediaCommand::pause, music}},
         {"музыка: команду паузы отправить не удалось"},
         false},
        {"no way to send", playing(music), false, true, {}, {"музыка: команду паузы отправить не удалось"}, false},
        {"music plays", playing(music), true, true, {{MediaCommand::pause, music}}, {pausedLine}, true},
        {"an owner that would forge a log line",
         playing("a\nb"),
         true,
         true,
         {{MediaCommand::pause, "a\nb"}},
         {"музыка: пауза отправлена (a\\nb), долг записан — верну после записи"},
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        make(row.withSender);
        state = row.state;
        accepting = row.accepting;
        sent.clear();
        log.lines.clear();
        control->pauseForRecording();
        EXPECT_EQ(sent, row.sent);
        EXPECT_EQ(log.lines, row.lines);
        EXPECT_EQ(control->pausedByUs(), row.debt);
        EXPECT_FALSE(control->busy());
    }
}

TEST_F(MusicControlTest, NothingPlaysMeansNoDebtAndNothingAfterwards) {
    make();
    state = paused(music);
    control->pauseForRecording();
    control->resumeAfterRecording();
    queue.advance(5.0);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(MusicControlTest, ResumeAfterRecording) {
    auto set = [](std::optional<NowPlaying> to) { return [to](std::optional<NowPlaying>& s) { s = to; }; };
    const auto keep = [](std::optional<NowPlaying>&) {};
    const ResumeRow rows[] = {
        {"same player, resumed and confirmed",
         keep,
         0.3,
         true,
         {{MediaCommand::play, music}},
         {"музыка: возврат подтверждён — играет"}},
        {"same player, play never confirmed",
         keep,
         std::nullopt,
         true,
         {{MediaCommand::play, music}},
         {"музыка: команда ушла, подтверждения игры нет"}},
        {"the player refuses play",
         keep,
         0.3,
         false,
         {{MediaCommand::play, music}},
         {"музыка: команду пуска отправить не удалось"}},
        {"the user pressed play in the same player",
         set(playing(music)),
         0.3,
         true,
         {},
         {"музыка: играет и после паузы — долг погашен человеком"}},
        {"another player owns it, not playing",
         set(paused(other)),
         0.3,
         true,
         {},
         {"музыка: источник сменился — другому плееру команду не отправляю"}},
        {"another player plays",
         set(playing(other)),
         0.3,
         true,
         {},
         {"музыка: играет и после паузы — долг погашен человеком"}},
        {"the owner is gone",
         set(NowPlaying{false, false, ""}),
         0.3,
         true,
         {},
         {"музыка: владельца больше нет — долг прощаю, не жму"}},
        {"an owner without a name",
         set(NowPlaying{true, false, ""}),
         0.3,
         true,
         {},
         {"музыка: плеер не определён — вслепую ничего не запускаю"}},
        {"no fresh state (stale helper)",
         set(std::nullopt),
         0.3,
         true,
         {},
         {"музыка: состояние не прочлось — долг прощаю, не жму"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        make();
        obeyAfter = 0.3;
        accepting = true;
        pauseWhileMusicPlays();
        row.duringRecording(state);
        obeyAfter = row.obeyAfter;
        accepting = row.accepting;
        control->resumeAfterRecording();
        queue.advance(3.0);
        EXPECT_EQ(sent, row.sent);
        EXPECT_EQ(log.lines, row.lines);
        EXPECT_FALSE(control->pausedByUs()) << "settled or forgiven, never kept";
        EXPECT_FALSE(control->busy());
        control->resumeAfterRecording();
        queue.advance(3.0);
        EXPECT_EQ(sent, row.sent) << "a forgiven debt is not retried";
    }
}

TEST_F(MusicControlTest, ConfirmationsPollUntilOnePointSixSecondsHavePassed) {
    make();
    pauseWhileMusicPlays();
    obeyAfter = 1.5;
    control->resumeAfterRecording();
    EXPECT_EQ(sent, (std::vector<Sent>{{MediaCommand::play, music}}));
    queue.advance(1.5);
    EXPECT_TRUE(control->busy());
    queue.advance(0.12);
    EXPECT_FALSE(control->busy());
    EXPECT_EQ(log.lines, Lines{"музыка: возврат подтверждён — играет"}) << "seen by the poll after it changed";

    make();
    obeyAfter = 0.3;
    pauseWhileMusicPlays();
    state = playing(music); // the user pressed play during the recording ...
    control->resumeAfterRecording();
    queue.advance(1.55);
    state->playing = false; // ... and stops it again before the confirmation gives up
    queue.advance(0.5);
    EXPECT_EQ(sent, (std::vector<Sent>{{MediaCommand::play, music}})) << "the debt is paid after all";
}

TEST_F(MusicControlTest, APauseWhileAConfirmationRunsIsQueuedAndServedAfterIt) {
    make();
    pauseWhileMusicPlays();
    obeyAfter = 0.5;
    control->resumeAfterRecording();
    ASSERT_TRUE(control->busy());
    queue.advance(0.2);
    control->pauseForRecording(); // a new recording starts meanwhile
    EXPECT_EQ(log.lines, Lines{"музыка: прошлая команда не подтверждена — автопауза в очереди"});
    queue.advance(1.0);
    EXPECT_EQ(sent, (std::vector<Sent>{{MediaCommand::play, music}, {MediaCommand::pause, music}}));
    EXPECT_EQ(log.lines, (Lines{"музыка: прошлая команда не подтверждена — автопауза в очереди",
                                "музыка: возврат подтверждён — играет", pausedLine}));
    EXPECT_TRUE(control->pausedByUs()) << "the new recording's debt";
}

TEST_F(MusicControlTest, AResumeDropsAQueuedPause) {
    make();
    pauseWhileMusicPlays();
    control->resumeAfterRecording();
    control->pauseForRecording();    // queued
    control->resumeAfterRecording(); // that recording ended before the confirmation did
    queue.advance(3.0);
    EXPECT_EQ(sent, (std::vector<Sent>{{MediaCommand::play, music}}));
    EXPECT_FALSE(control->pausedByUs());
}

TEST_F(MusicControlTest, QuittingWithADebtResumesOnlyWhenItIsSafe) {
    struct QuitRow {
        const char* what;
        std::optional<NowPlaying> state;
        bool accepting;
        std::vector<Sent> sent;
        std::string line;
    };
    const std::string refused = "музыка: перед выходом источник не подтверждён — не запускаю";
    const QuitRow rows[] = {
        {"paused and unchanged",
         paused(music),
         true,
         {{MediaCommand::play, music}},
         "музыка: возврат перед выходом отправлен прежнему плееру"},
        {"the player refuses",
         paused(music),
         false,
         {{MediaCommand::play, music}},
         "музыка: возврат перед выходом не отправлен"},
        {"playing again", playing(music), true, {}, refused},
        {"another player", paused(other), true, {}, refused},
        {"unknown", std::nullopt, true, {}, refused},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        make();
        accepting = true;
        obeyAfter = 0.3;
        pauseWhileMusicPlays();
        state = row.state;
        accepting = row.accepting;
        obeyAfter = std::nullopt;
        control->abandonDebtOnQuit();
        EXPECT_EQ(sent, row.sent);
        EXPECT_EQ(log.lines, Lines{row.line});
        EXPECT_FALSE(control->pausedByUs());
        EXPECT_EQ(queue.pendingCount(), 0u) << "nothing waits for a confirmation";
    }
    control->abandonDebtOnQuit();
    EXPECT_EQ(log.lines.size(), 1u) << "without a debt quitting does nothing";
}
