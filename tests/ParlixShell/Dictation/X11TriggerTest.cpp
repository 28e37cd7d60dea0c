// The application's trigger on the X11 backend, on a private X display with the trigger's grab
// taken: the side button held and let go, and the hotkey pressed, through XTest as the user's
// mouse and keyboard send them, start and end the island's recordings (the rest on fakes).
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Shell/Island.hpp"
#include "platform/input/X11InputEvents.hpp"
#include "tests/ParlixShell/DictationRig.hpp"
#include "tests/support/ProcessHome.hpp"
#include "tests/support/XTestInput.hpp"
#include "tests/support/XvfbDisplay.hpp"

#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

using namespace parlix;
using namespace platform::input;
using testsupport::speech;

namespace {

constexpr std::chrono::seconds waitBound{20}; // for a loaded machine, not a goal

// The main queue as the X11 backend posts to it: the rig's queue, and a count of the posts
// that the test waits on before it runs the rig.
class CountedQueue final : public platform::dispatch::Queue {
public:
    explicit CountedQueue(platform::dispatch::Queue& queue) : queue_(queue) {}

    void post(std::function<void()> work) override {
        queue_.post(std::move(work));
        std::lock_guard lock(mutex_);
        ++posts_;
        posted_.notify_all();
    }
    using Queue::postAfter;
    void postAfter(double seconds, std::shared_ptr<platform::dispatch::WorkItem> item) override {
        queue_.postAfter(seconds, std::move(item));
    }
    void sync(std::function<void()> work) override { queue_.sync(std::move(work)); }
    bool isCurrent() const override { return queue_.isCurrent(); }
    const platform::dispatch::Clock& clock() const override { return queue_.clock(); }

    std::size_t posts() {
        std::lock_guard lock(mutex_);
        return posts_;
    }
    // Waits until more than `seen` posts have come or the deadline passed; whether they came.
    bool waitBeyond(std::size_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return posted_.wait_until(lock, deadline, [&] { return posts_ > seen; });
    }

private:
    platform::dispatch::Queue& queue_;
    std::mutex mutex_;
    std::condition_variable posted_;
    std::size_t posts_ = 0;
};

class X11TriggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The one reason to skip: this machine cannot run a virtual display at all.
        if (!display.running()) GTEST_SKIP() << display.error();
        ASSERT_TRUE(user.connected()) << "the test's own connection";
        ASSERT_TRUE(user.grabKey(user.code(XK_F1), ControlMask, true)) << "the fence's combination";
        rig.eventsInUse = &x11;
    }

    // The island launched with this trigger, its grab taken.
    void start(const std::string& trigger) {
        rig.home.settings.applyTrigger(trigger);
        rig.start();
        ASSERT_TRUE(rig.island->trigger() && rig.island->trigger()->isListening());
        settle();
    }
    // Waits until the backend has settled every grab asked for so far: a tap asks for a
    // combination the test's own connection holds, and the backend settles in order.
    void settle() {
        bool refused = false;
        auto fence = x11.createTap(maskBit(EventType::keyDown), [&](const InputEvent& event) {
            refused = refused || event.type == EventType::combinationRefused;
        });
        ASSERT_TRUE(fence);
        fence->setEnabled(true);
        fence->setCombination(InputCombination{.keyCode = 122, .flags = EventFlags::control}); // Ctrl+F1
        ASSERT_TRUE(runUntil([&] { return refused; })) << "no refusal of the fence";
    }
    // Runs the rig as the backend posts to it until `done`; whether that came within the bound.
    // `all`: every queue, recognition included; otherwise the main queue alone.
    bool runUntil(const std::function<bool()>& done, bool all = true) {
        auto deadline = std::chrono::steady_clock::now() + waitBound;
        for (;;) {
            auto seen = posted.posts();
            if (all)
                rig.drain();
            else
                rig.queue.runUntilIdle();
            if (done()) return true;
            if (!posted.waitBeyond(seen, deadline)) return false;
        }
    }
    // Waits for a press of F2 made now to reach the backend's tap and runs what came before
    // it: the backend posts the events in the order the server sent them.
    void runPastMarker() {
        bool marked = false;
        auto marker = x11.addGlobalMonitor(maskBit(EventType::keyDown),
                                           [&](const InputEvent& event) { marked = marked || event.keyCode == 120; });
        ASSERT_TRUE(marker);
        user.press({XK_F2});
        ASSERT_TRUE(runUntil([&] { return marked; })) << "the marker (F2) never came";
    }

    void hotkey() const { user.press({XK_Super_L, XK_Shift_L, XK_d}); }
    CapturePhase phase() const { return rig.island->capture().phase(); }
    bool recording() const { return rig.island->recorder().isOpen(); }
    std::size_t logged(const std::string& start) const {
        auto lines = rig.logLines();
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](const std::string& line) { return line.starts_with(start); }));
    }
    bool recognised(std::size_t count) const {
        return rig.recognitions.size() == count && phase() == CapturePhase::idle;
    }

    testsupport::ProcessHome home; // what the desktop libraries keep stays in it
    testsupport::XvfbDisplay display;
    testsupport::XTestInput user{display.name()}; // the keyboard and mouse, and another client
    testsupport::DictationRig rig;
    CountedQueue posted{rig.queue};
    X11InputEvents x11{posted}; // gone before the rig's queue it posts to
};

} // namespace

TEST_F(X11TriggerTest, HoldingTheSideButtonStartsAndEndsOneRecordingTenTimesInARow) {
    start("Mouse 5 →"); // X button 9
    ASSERT_FALSE(user.grabButton(9, false)) << "the trigger holds the button";
    for (std::size_t round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        rig.answers.push_back("запись " + std::to_string(round));
        user.button(9, true);
        ASSERT_TRUE(runUntil([&] { return recording(); })) << "the press started no recording";
        rig.feed(speech(0.5));
        rig.advance(1.0); // held past a click
        user.button(9, false);
        ASSERT_TRUE(runUntil([&] { return recognised(round); })) << "the release ended no recording";
    }
    runPastMarker();
    EXPECT_EQ(rig.home.history.records().size(), 10u);
    EXPECT_EQ(logged("кнопка мыши 4: нажата"), 10u) << "each press once";
    EXPECT_EQ(logged("кнопка мыши 4: отпущена"), 10u) << "each release once";
    EXPECT_EQ(logged("запись не начата"), 0u);
}

TEST_F(X11TriggerTest, TheHotkeyTogglesTenTimesInARowAndNeitherARepeatNorAPressWhileRecognisingStartsOne) {
    start("⌘ ⇧ D");
    ASSERT_FALSE(user.grabKey(user.code(XK_d), ShiftMask | Mod4Mask, false)) << "the trigger holds the combination";
    std::size_t accepted = 0;
    for (std::size_t round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        rig.answers.push_back("запись " + std::to_string(round));
        if (round == 4) {
            // Held until the keyboard repeats it: the repeats toggle nothing.
            user.key(XK_Super_L, true);
            user.key(XK_Shift_L, true);
            for (int press = 0; press < 4; ++press)
                user.key(XK_d, true);
            user.key(XK_d, false);
            user.key(XK_Shift_L, false);
            user.key(XK_Super_L, false);
            runPastMarker();
        } else {
            hotkey();
        }
        ASSERT_TRUE(runUntil([&] { return recording(); })) << "the press started no recording";
        EXPECT_EQ(logged("нажатие принято"), ++accepted);
        rig.feed(speech(0.5));
        hotkey();
        if (round == 7) {
            // A press while the recording is recognised is refused, and the next one starts again.
            ASSERT_TRUE(runUntil([&] { return phase() == CapturePhase::transcribing; }, false));
            hotkey();
            ASSERT_TRUE(
                runUntil([&] { return logged("запись не начата — идёт распознавание прошлой записи") == 1; }, false));
            ++accepted;
        }
        ASSERT_TRUE(runUntil([&] { return recognised(round); })) << "the second press ended no recording";
        EXPECT_EQ(logged("нажатие принято"), ++accepted);
    }
    runPastMarker();
    EXPECT_EQ(rig.home.history.records().size(), 10u);
    EXPECT_EQ(logged("нажатие принято"), 21u) << "each press once, the repeats none";
}
