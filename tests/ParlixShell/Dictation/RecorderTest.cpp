/*
 * Runs Recorder on fake audio hardware and a fake capture system, from opening a device to the
 * samples that stop() returns. Opening picks the device and posts the start of its session; the
 * first buffer then makes the recording live, and a watchdog speaks up if none comes. The session,
 * tap and main work share one manual queue, so the order of events is fixed, except in the test
 * that brings in real threads. The last test checks the rule that tells silence from speech.
 */
#include "ParlixShell/Dictation/Recorder.hpp"

#include "platform/audio/capture/FakeAudioHardware.hpp"
#include "platform/audio/capture/FakeCaptureSystem.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LineLog.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace parlix;
namespace capture = platform::audio::capture;
using Stage = capture::CaptureSetupError::Stage;

namespace {

// The default of 800 samples is 50 ms at the recorder's 16000 samples a second, and also the size
// of one block in the silence check.
std::vector<float> constant(float value, std::size_t count = 800) { return std::vector<float>(count, value); }

class RecorderTest : public ::testing::Test {
protected:
    // The USB device has a global rate of 44100, which differs from the 48000 a test expects for
    // its input, so a rate read from the wrong scope would show.
    RecorderTest() {
        hardware.setDevices(
            {{.id = 1, .name = "Built-in Microphone", .uid = "mic-1", .transport = capture::TransportType::builtIn},
             {.id = 2,
              .name = "USB Mic",
              .globalRate = 44100,
              .uid = "mic-2",
              .transport = capture::TransportType::usb}});
        hardware.setDefaultInput(1);
        // The capture system keeps its own list of devices, so the hardware can know a device that
        // capture can't see.
        system.addDevice("mic-1");
        system.addDevice("mic-2");
    }

    // `wantedDevice` reads `want` at the time it is asked, so a test may still change it after the
    // recorder was built and before start().
    Recorder::Dependencies dependencies() {
        return {.hardware = hardware,
                .capture = system,
                .mainQueue = queue,
                .wantedDevice = [this] { return want; },
                .log = log.sink(),
                .sessionQueue = &queue,
                .tapQueue = &queue};
    }

    void start(Recorder& recorder) {
        recorder.start([this] { ++lives; }, [this](RecorderTrouble trouble) { troubles.push_back(trouble); });
    }

    // Gives only the latest session. A test that delivers to an earlier opening has to keep its
    // pointer before starting again.
    std::shared_ptr<capture::FakeCaptureSession> session() { return system.lastSession(); }

    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue{clock};
    capture::FakeAudioHardware hardware;
    capture::FakeCaptureSystem system;
    testsupport::LineLog log;
    std::string want;
    Recorder recorder{dependencies()};
    int lives = 0;
    std::vector<RecorderTrouble> troubles;
};

} // namespace

// An opening that got no buffers is logged at its stop; without an opening there is nothing to
// report.
TEST_F(RecorderTest, StopWithoutStartReturnsNothingAndLogsNothing) {
    EXPECT_TRUE(recorder.stop().empty());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(recorder.isOpen());
}

// Follows one recording from start to stop. The clock begins at 0 and the first buffer comes at
// 0.25 s, so the time of going live and the delay since the start are the same number. Two buffers
// of 800 samples make the 1600 returned.
TEST_F(RecorderTest, RecordsTheChosenDeviceAndGoesLiveOnTheFirstBuffer) {
    want = "USB Mic";
    start(recorder);
    ASSERT_EQ(recorder.state(), Recorder::State::opening);
    EXPECT_EQ(recorder.deviceLabel(), "USB Mic");
    EXPECT_EQ(recorder.inputRate(), 48000) << "input scope first";
    auto capture = session();
    EXPECT_EQ(capture->uid(), "mic-2");
    EXPECT_EQ(capture->settings().sampleRate, 16000);
    EXPECT_EQ(capture->settings().channels, 1u);
    EXPECT_EQ(capture->startCount(), 0) << "started on the session queue, not inline";
    queue.runUntilIdle();
    EXPECT_TRUE(capture->isRunning());

    clock.advance(0.25);
    capture->deliver(constant(0.1f));
    capture->deliver(constant(0.2f));
    queue.runUntilIdle();
    EXPECT_EQ(lives, 1);
    EXPECT_EQ(recorder.state(), Recorder::State::running);
    EXPECT_EQ(recorder.liveAt(), 0.25);
    EXPECT_EQ(recorder.buffersSeen(), 2);
    EXPECT_EQ(recorder.firstBufferAfter(), 0.25);

    clock.advance(5);
    queue.runUntilIdle();
    EXPECT_TRUE(troubles.empty()) << "no watchdog once live";
    auto samples = recorder.stop();
    EXPECT_EQ(samples.size(), 1600u);
    EXPECT_FLOAT_EQ(samples.front(), 0.1f);
    EXPECT_FLOAT_EQ(samples.back(), 0.2f);
    EXPECT_FALSE(recorder.liveAt().has_value());
    queue.runUntilIdle();
    EXPECT_FALSE(capture->isRunning());
    EXPECT_TRUE(log.lines.empty()) << "buffers came and none was lost";
}

// The limit is exactly three seconds: nothing is said at 2.999 s and one report comes at 3 s. The
// later 10 s bring no repeat, and stop() adds the log line on an input that gave no buffers.
TEST_F(RecorderTest, WatchdogReportsNoBuffersOnceAfterThreeSeconds) {
    start(recorder);
    clock.advance(2.999);
    queue.runUntilIdle();
    EXPECT_TRUE(troubles.empty());
    queue.advance(0.001);
    EXPECT_EQ(troubles, std::vector{RecorderTrouble::noBuffers});
    queue.advance(10);
    EXPECT_EQ(troubles.size(), 1u);
    EXPECT_TRUE(recorder.stop().empty());
    EXPECT_EQ(log.lines, std::vector<std::string>{"вход «Built-in Microphone» (48000 Гц): буферы не пришли ни разу"});
}

// The openings overlap on purpose. The first starts at 0 s and the second at 2 s, so at 4 s the
// watchdog of the first has come due while the second is recording. Neither it nor the late buffer
// of 0.9 may touch the second opening, which returns just its own 400 samples.
TEST_F(RecorderTest, NothingOfAnEarlierOpeningReachesTheNextOne) {
    start(recorder);
    auto first = session();
    queue.runUntilIdle();
    first->deliver(constant(0.5f));
    queue.runUntilIdle();
    recorder.stop();
    first->deliver(constant(0.9f)); // late: still in flight at the stop
    queue.advance(2);
    start(recorder);
    auto second = session();
    second->deliver(constant(0.3f, 400));
    queue.runUntilIdle();
    queue.advance(2); // the first opening's watchdog is due now: stale
    EXPECT_TRUE(troubles.empty());
    auto samples = recorder.stop();
    EXPECT_EQ(samples, constant(0.3f, 400));
    EXPECT_EQ(lives, 2);

    // Stopped before its first buffer, so the delivery below belongs to an opening that has
    // already ended.
    start(recorder);
    auto third = session();
    recorder.stop();
    third->deliver(constant(0.3f));
    queue.advance(5);
    EXPECT_EQ(lives, 2) << "a first buffer after stop does not go live";
    EXPECT_TRUE(troubles.empty());
}

// Of three deliveries the empty one is ignored. The other two are counted, but only the last adds
// samples: 2 buffers seen, 1 lost, 800 samples returned.
TEST_F(RecorderTest, UnreadableBuffersAreCountedEmptyOnesAreNot) {
    start(recorder);
    session()->deliverEmpty();
    session()->deliverUnreadable(800);
    session()->deliver(constant(0.1f));
    queue.runUntilIdle();
    EXPECT_EQ(lives, 1) << "an unreadable buffer still makes the recording live";
    EXPECT_EQ(recorder.buffersSeen(), 2);
    EXPECT_EQ(recorder.stop().size(), 800u);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"вход «Built-in Microphone» (48000 Гц): буферов 2, потеряно конвертером 1"});
}

// A louder buffer sets the level directly, while a quieter one moves it a quarter of the way down.
// From 0.8 to silence gives 0.8 * 0.75 = 0.6, and then a buffer of 0.5 gives 0.6 * 0.75 + 0.5 *
// 0.25 = 0.575.
TEST_F(RecorderTest, LevelRisesAtOnceAndFallsSlowly) {
    start(recorder);
    const std::pair<float, float> steps[] = {{0.4f, 0.4f}, {0.8f, 0.8f}, {0.0f, 0.6f}, {0.5f, 0.575f}, {0.7f, 0.7f}};
    for (auto [chunk, expected] : steps) {
        session()->deliver(constant(chunk));
        queue.runUntilIdle();
        EXPECT_FLOAT_EQ(recorder.level(), expected);
    }
    recorder.stop();
    EXPECT_EQ(recorder.level(), 0);
}

// Devices are told apart by their uid, so losing the unused one means nothing. Each failure of the
// session adds one more trouble, which makes three together with the disconnection.
TEST_F(RecorderTest, DisconnectionOfTheOpenedDeviceAndRuntimeErrorsAreTrouble) {
    start(recorder);
    system.disconnect("mic-2");
    queue.runUntilIdle();
    EXPECT_TRUE(troubles.empty()) << "another device";
    system.disconnect("mic-1");
    queue.runUntilIdle();
    EXPECT_EQ(troubles, std::vector{RecorderTrouble::routeChanged});

    system.failSession(*session(), "сервер ушёл\nподделка");
    system.failSession(*session(), std::nullopt);
    queue.runUntilIdle();
    EXPECT_EQ(troubles.size(), 3u);
    // The line break in the reason is written as a backslash and an n, so one failure stays one
    // line of the log. A failure without a reason still gets a line.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"капчур упал: сервер ушёл\\nподделка", "капчур упал: без причины"}));

    system.addDevice("mic-1");
    // Kept before stop(), so that a failure can be sent to the session after it has ended.
    auto failed = session();
    recorder.stop();
    EXPECT_EQ(system.liveObservations(), 0u);
    system.failSession(*failed, "late");
    queue.runUntilIdle();
    EXPECT_EQ(troubles.size(), 3u);
}

// Each row fails at a different step of the opening, and each must throw an error with its own
// text, leaving the recorder closed and nothing observed. The reason "x" of the last two rows does
// not appear in their texts, while a refusal by the device itself is quoted.
TEST_F(RecorderTest, StartFailuresLeaveTheRecorderIdle) {
    struct Row {
        const char* what;
        std::string want;
        std::optional<std::pair<Stage, std::string>> setupFailure;
        bool hideDevice;
        std::string description;
    };
    const Row rows[] = {
        {"no such device, no fallback", "Studio", std::nullopt, false,
         "микрофон «Studio» не найден — подключи его или выбери другой"},
        {"not visible to capture", "", std::nullopt, true,
         "вход «Built-in Microphone» не встал: устройство не видно захвату"},
        {"input refused", "", std::pair{Stage::deviceInput, "занято другим"}, false,
         "вход «Built-in Microphone» не встал: занято другим"},
        {"session refuses input", "", std::pair{Stage::sessionInput, "x"}, false,
         "вход «Built-in Microphone» не встал: сессия не приняла вход"},
        {"session refuses output", "", std::pair{Stage::sessionOutput, "x"}, false,
         "вход «Built-in Microphone» не встал: сессия не приняла выход"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        capture::FakeAudioHardware localHardware;
        capture::FakeCaptureSystem localSystem;
        // When a device is asked for by name, the only one present is not marked as built in.
        // Otherwise the recorder would fall back on it and the opening would succeed.
        localHardware.setDevices({{.id = 1,
                                   .name = "Built-in Microphone",
                                   .uid = "mic-1",
                                   .transport = row.want.empty() ? capture::TransportType::builtIn : 0u}});
        localHardware.setDefaultInput(1);
        if (!row.hideDevice) localSystem.addDevice("mic-1");
        if (row.setupFailure) localSystem.failSetup(row.setupFailure->first, row.setupFailure->second);
        Recorder local({.hardware = localHardware,
                        .capture = localSystem,
                        .mainQueue = queue,
                        .wantedDevice = [&] { return row.want; },
                        .log = log.sink(),
                        .sessionQueue = &queue,
                        .tapQueue = &queue});
        EXPECT_EQ(testsupport::failureOf<Devices::InputError>([&] { local.start([] {}, [](RecorderTrouble) {}); }),
                  row.description);
        EXPECT_FALSE(local.isOpen());
        EXPECT_EQ(localSystem.liveObservations(), 0u);
    }
}

// The missing device makes the recorder fall back on the built-in microphone with a notice. The
// refused second start must open no further session, and the buffer delivered after it still lands
// in the first recording.
TEST_F(RecorderTest, SecondStartIsRefusedAndTheRecordingGoesOn) {
    want = "Gone";
    start(recorder);
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "микрофон «Gone» не найден — пишу со встроенного микрофона «Built-in Microphone»"});
    EXPECT_EQ(recorder.lastNotice(), log.lines.front());
    auto refusal = testsupport::thrown<platform::PlatformError>([&] { start(recorder); });
    ASSERT_TRUE(refusal) << "started twice";
    EXPECT_TRUE(refusal->is("Parlix", 2));
    EXPECT_STREQ(refusal->what(), "устройство уже занято — второй старт не начинаю");
    EXPECT_EQ(system.sessions().size(), 1u);
    session()->deliver(constant(0.1f));
    queue.runUntilIdle();
    EXPECT_EQ(recorder.stop().size(), 800u);
}

// Three threads take part: the feeder delivers, the tap queue processes and the test thread reads
// the level meanwhile. The values run from 0 to 0.09, so a level above 0.1 would be a torn or
// wrong read.
TEST_F(RecorderTest, BuffersFromTheTapThreadRaceNothing) {
    platform::dispatch::SerialQueue tap("test.tap");
    auto deps = dependencies();
    deps.tapQueue = &tap;
    Recorder threaded(deps);
    start(threaded);
    auto capture = session();
    std::thread feeder([&] {
        for (int i = 0; i < 200; ++i)
            capture->deliver(constant(0.01f * float(i % 10), 160));
    });
    float maxLevel = 0;
    for (int i = 0; i < 200; ++i)
        maxLevel = std::max(maxLevel, threaded.level());
    feeder.join();
    // The feeder has finished, so nothing more is posted. The queue is serial, and once this empty
    // task has run, all the buffers before it are processed. Only then is the main queue run,
    // where the recording goes live.
    tap.sync([] {});
    queue.runUntilIdle();
    EXPECT_EQ(threaded.buffersSeen(), 200);
    EXPECT_EQ(threaded.stop().size(), 200u * 160u);
    EXPECT_LE(maxLevel, 0.1f);
    EXPECT_EQ(lives, 1);
}

// The audio is cut into blocks of 800 samples, and a block is loud if its peak is above 0.02 in
// either direction. At least one block in 50 must be loud for speech: 1 of 50 is enough, 1 of 51
// is not.
TEST(RecorderSilenceTest, FollowsItsThresholds) {
    // Raises a single sample in the middle, so exactly one block can be loud. There must be at
    // least one sample.
    auto withPeak = [](std::size_t samples, float peak) {
        std::vector<float> audio(samples, 0.0f);
        audio[samples / 2] = peak;
        return audio;
    };
    struct Row {
        const char* what;
        std::vector<float> samples;
        bool silence;
    };
    const Row rows[] = {
        {"empty", {}, true},
        {"one block of 0.01", constant(0.01f), true},
        {"one loud block in 50", withPeak(50 * 800, 0.03f), false},
        {"one loud block in 51", withPeak(51 * 800, 0.03f), true},
        {"a peak of exactly 0.02 is not loud", withPeak(50 * 800, 0.02f), true},
        {"negative peaks count", withPeak(10 * 800, -0.5f), false},
        {"a short last block counts as a block",
         [] {
             // The one sample beyond 49 full blocks forms a 50th block, and it is the loud one.
             // Were the short end dropped, there would be 49 quiet blocks and the answer would be
             // silence.
             auto audio = std::vector<float>(49 * 800 + 1, 0.0f);
             audio.back() = 0.5f;
             return audio;
         }(),
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Recorder::isSilence(row.samples), row.silence);
    }
}
