// The X11 input backend on a private X display: buttons and keys pressed through the XTest
// extension reach a tap as the trigger expects them, and a monitor sees the clicks.
#include "platform/input/X11InputEvents.hpp"

#include "platform/dispatch/SerialQueue.hpp"
#include "tests/support/ProcessHome.hpp"
#include "tests/support/XvfbDisplay.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace platform::input;

namespace {

constexpr double waitSeconds = 20; // a bound for a loaded machine, not a goal

// The events the handlers got, from the main queue.
class Received {
public:
    InputEvents::Handler handler() {
        return [this](const InputEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            arrived_.notify_all();
        };
    }
    // Every event once a short while has passed without one more than `known` (clicks made
    // while waiting for the first may still be on their way).
    std::vector<InputEvent> settled(std::size_t known) {
        for (;;) {
            auto events = waitFor(known + 1, 0.3);
            if (events.size() <= known) return events;
            known = events.size();
        }
    }
    // Waits a little for `count` events; all that came.
    std::vector<InputEvent> waitFor(std::size_t count, double seconds) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return events_.size() >= count; });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<InputEvent> events_;
};

class X11InputEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The one reason to skip: this machine cannot run a virtual display at all.
        if (!display.running()) GTEST_SKIP() << display.error();
        xtest.reset(XOpenDisplay(display.name().c_str()));
        ASSERT_TRUE(xtest) << "the test's own connection";
    }
    // Presses and releases the X button (8 and 9 are the side buttons) until `received` has
    // `count` events: the backend selects its events on its own connection, so the first
    // clicks may come before it listens.
    std::vector<InputEvent> clickUntil(unsigned button, Received& received, std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
        std::vector<InputEvent> events;
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            XTestFakeButtonEvent(xtest.get(), button, True, CurrentTime);
            XTestFakeButtonEvent(xtest.get(), button, False, CurrentTime);
            XFlush(xtest.get());
            events = received.waitFor(count, 0.2);
        }
        return events;
    }

    struct Closer {
        void operator()(Display* connection) const { XCloseDisplay(connection); }
    };
    testsupport::ProcessHome home; // what the desktop libraries and helpers keep stays in it
    testsupport::XvfbDisplay display;
    std::unique_ptr<Display, Closer> xtest;
    platform::dispatch::SerialQueue mainQueue{"x11-input-test"};
};

} // namespace

TEST_F(X11InputEventsTest, ASideButtonReachesTheTapAsTheTriggerWatchesIt) {
    X11InputEvents input(mainQueue);
    Received received;
    // The trigger's kinds: key down, other mouse down and other mouse up.
    auto tap = input.createTap(maskBit(EventType::keyDown) | maskBit(EventType::otherMouseDown) |
                                   maskBit(EventType::otherMouseUp),
                               received.handler());
    ASSERT_TRUE(tap);
    tap->setEnabled(true);
    auto events = clickUntil(8, received, 2);
    ASSERT_GE(events.size(), 2u) << "no side button reached the tap";
    EXPECT_EQ(events[0].type, EventType::otherMouseDown);
    EXPECT_EQ(events[0].buttonNumber, 3) << "X button 8 is the fourth mouse button, numbered from 0";
    EXPECT_EQ(events[1].type, EventType::otherMouseUp);
    EXPECT_EQ(events[1].buttonNumber, 3);

    // Disabled, the tap delivers nothing more; the other side button is the fifth.
    events = received.settled(events.size());
    tap->setEnabled(false);
    XTestFakeButtonEvent(xtest.get(), 9, True, CurrentTime);
    XTestFakeButtonEvent(xtest.get(), 9, False, CurrentTime);
    XFlush(xtest.get());
    EXPECT_EQ(received.waitFor(3, 0.5).size(), events.size());
    tap->setEnabled(true);
    auto more = clickUntil(9, received, events.size() + 2);
    ASSERT_GE(more.size(), events.size() + 2);
    EXPECT_EQ(more[events.size()].buttonNumber, 4);
}

TEST_F(X11InputEventsTest, AMonitorSeesTheLeftButtonButNotTheSideButtons) {
    X11InputEvents input(mainQueue);
    Received received;
    auto monitor = input.addGlobalMonitor(maskBit(EventType::leftMouseDown), received.handler());
    ASSERT_TRUE(monitor);
    auto events = clickUntil(1, received, 1);
    ASSERT_FALSE(events.empty()) << "no left click reached the monitor";
    EXPECT_EQ(events[0].type, EventType::leftMouseDown);
    auto count = received.settled(events.size()).size();
    XTestFakeButtonEvent(xtest.get(), 8, True, CurrentTime);
    XTestFakeButtonEvent(xtest.get(), 8, False, CurrentTime);
    XFlush(xtest.get());
    EXPECT_EQ(received.waitFor(count + 1, 0.5).size(), count) << "a kind outside the mask";
}
