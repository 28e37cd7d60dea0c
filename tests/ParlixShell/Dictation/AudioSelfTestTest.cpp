/*
 * Runs the audio self-test against fake audio hardware, capture and microphone permission on a
 * hand-driven clock, and checks its exit status, log lines and the times at which capture opens.
 * The recorder's main, session and tap work share one queue, so it runs in a repeatable order when
 * the test drains it. runToExit starts the run, plays the chosen microphone behaviour to each new
 * capture session and moves time on until the exit callback stores a status. A separate table
 * covers reading the cycle count from the environment.
 */
#include "ParlixShell/Dictation/AudioSelfTest.hpp"

#include "platform/audio/capture/FakeAudioHardware.hpp"
#include "platform/audio/capture/FakeCaptureSystem.hpp"
#include "platform/audio/capture/FakeMicrophoneAccess.hpp"
#include "platform/core/Environment.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "tests/support/LineLog.hpp"

#include <gtest/gtest.h>

using namespace parlix;
namespace capture = platform::audio::capture;

namespace {

enum class Mic { healthy, silent, unreadable, unplugged };

class AudioSelfTestTest : public ::testing::Test {
protected:
    AudioSelfTestTest() {
        // The microphone is registered under the same uid with the hardware list and with the
        // capture system. Unplugging later removes it from the capture system alone, so the
        // hardware can still name it as the default input.
        hardware.setDevices(
            {{.id = 1, .name = "Built-in Microphone", .uid = "mic-1", .transport = capture::TransportType::builtIn}});
        hardware.setDefaultInput(1);
        system.addDevice("mic-1");
    }

    // Runs the test to its exit, playing `mic` for every opening, and notes when each opening
    // began (in seconds of the manual clock).
    void runToExit(std::int64_t cycles, Mic mic) {
        AudioSelfTest::run(cycles, {recorder, access, queue, log.sink(), [this](int status) {
                                        exitStatus = status;
                                        exitAt = clock.uptime();
                                    }});
        std::size_t seen = 0;
        // 400 steps of 0.25 s bound a run at 100 s of manual time. A self-test that does not exit
        // leaves exitStatus empty and fails the comparison instead of hanging.
        for (int step = 0; step < 400 && !exitStatus; ++step) {
            queue.runUntilIdle();
            auto sessions = system.sessions();
            // `seen` is kept between steps, so a session is noted and fed once however often the
            // list is read.
            for (; seen < sessions.size(); ++seen) {
                openedAt.push_back(clock.uptime());
                if (mic == Mic::healthy) sessions[seen]->deliver(std::vector<float>(1600, 0.1f));
                if (mic == Mic::unreadable) sessions[seen]->deliverUnreadable(1600);
                if (mic == Mic::unplugged) system.disconnect("mic-1");
            }
            // Lets the buffer or the disconnect be handled before the clock moves, which is why
            // the log reports the first buffer after 0 ms.
            queue.runUntilIdle();
            if (!exitStatus) queue.advance(0.25);
        }
    }

    // Declared before the recorder that refers to them, the clock, queue and fakes are built
    // earlier and destroyed later.
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue{clock};
    capture::FakeAudioHardware hardware;
    capture::FakeCaptureSystem system;
    capture::FakeMicrophoneAccess access;
    testsupport::LineLog log;
    Recorder recorder{{.hardware = hardware,
                       .capture = system,
                       .mainQueue = queue,
                       .wantedDevice = [] { return ""; },
                       .log = [](std::string_view) {},
                       .sessionQueue = &queue,
                       .tapQueue = &queue}};
    std::optional<int> exitStatus;
    double exitAt = -1;
    std::vector<double> openedAt;
};

} // namespace

TEST(AudioSelfTestCycles, ReadFromTheEnvironment) {
    // A valid count is a positive whole number with an optional plus sign. Zero, negatives, a
    // leading space, trailing letters and a value too large for 64 bits all read as no request.
    const std::pair<std::optional<std::string>, std::optional<std::int64_t>> rows[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"-3", std::nullopt},
        {"abc", std::nullopt},
        {"3x", std::nullopt},
        {" 3", std::nullopt},
        {"+", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"+3", 3},
        {"2", 2},
    };
    for (const auto& [value, cycles] : rows) {
        SCOPED_TRACE(value.value_or("<unset>"));
        platform::Environment::ScopedOverride override("PARLIX_AUDIO_SELFTEST", value);
        EXPECT_EQ(AudioSelfTest::cyclesAsked(), cycles);
    }
}

TEST_F(AudioSelfTestTest, HealthyCyclesPassWithTheirPauses) {
    runToExit(3, Mic::healthy);
    EXPECT_EQ(exitStatus, 0);
    // The times fit half a second per cycle followed by pauses of 0, 2 and 10 s: 0 + 0.5 = 0.5,
    // then 0.5 + 0.5 + 2 = 3.0, then 3.0 + 0.5 + 10 = 13.5.
    EXPECT_EQ(openedAt, (std::vector<double>{0.0, 0.5, 3.0}));
    EXPECT_EQ(exitAt, 13.5) << "the 10 s pause comes before the summary";
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "самопроверка звука: циклов 3",
                             "самопроверка 1/3: вход «Built-in Microphone» (48000 Гц), буферов 1, сэмплов 1600, "
                             "первый буфер за 0 мс",
                             "самопроверка 2/3: вход «Built-in Microphone» (48000 Гц), буферов 1, сэмплов 1600, "
                             "первый буфер за 0 мс",
                             "самопроверка 3/3: вход «Built-in Microphone» (48000 Гц), буферов 1, сэмплов 1600, "
                             "первый буфер за 0 мс",
                             "самопроверка звука: прошло 3 из 3, отказов 0, смен маршрута 0",
                         }));
}

TEST_F(AudioSelfTestTest, AMicrophoneThatNeverDeliversFailsEveryCycleByTheWatchdog) {
    runToExit(2, Mic::silent);
    EXPECT_EQ(exitStatus, 1);
    EXPECT_EQ(openedAt, (std::vector<double>{0.0, 3.0}));
    EXPECT_EQ(log.lines[1], "самопроверка 1/2: отказ — noBuffers, вход «Built-in Microphone» (48000 Гц)");
    EXPECT_EQ(log.lines.back(), "самопроверка звука: прошло 0 из 2, отказов 2, смен маршрута 0");
}

TEST_F(AudioSelfTestTest, EmptyCaptureIsAFailure) {
    runToExit(1, Mic::unreadable);
    EXPECT_EQ(exitStatus, 1);
    EXPECT_EQ(log.lines[1], "самопроверка 1/1: вход «Built-in Microphone» (48000 Гц), буферов 1, сэмплов 0, "
                            "первый буфер за 0 мс — ОТКАЗ");
}

TEST_F(AudioSelfTestTest, UnpluggingCountsAsARerouteAndAFailedStartAsAFailure) {
    runToExit(2, Mic::unplugged);
    EXPECT_EQ(exitStatus, 1);
    // The first cycle loses its device while open, which is a route change and still counts as
    // passed. The second finds no such device in the capture system, and that failed start alone
    // makes the status 1.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "самопроверка звука: циклов 2",
                             "самопроверка 1/2: отказ — routeChanged, вход «Built-in Microphone» (48000 Гц)",
                             "самопроверка 2/2: вход «Built-in Microphone» не встал: устройство не видно захвату",
                             "самопроверка звука: прошло 1 из 2, отказов 1, смен маршрута 1",
                         }));
}

TEST_F(AudioSelfTestTest, ARerouteAloneEndsWithStatusZero) {
    runToExit(1, Mic::unplugged);
    EXPECT_EQ(exitStatus, 0);
    EXPECT_EQ(log.lines.back(), "самопроверка звука: прошло 1 из 1, отказов 0, смен маршрута 1");
}

TEST_F(AudioSelfTestTest, RefusedPermissionEndsAtOnce) {
    access.setAnswer(false);
    runToExit(3, Mic::healthy);
    EXPECT_EQ(exitStatus, 1);
    EXPECT_TRUE(system.sessions().empty());
    EXPECT_EQ(log.lines.back(), "самопроверка: микрофон не разрешён — проверять нечем");
}
