/*
 * Reads recorded evdev streams from files in a temporary folder, and a real uinput device where
 * one can be made, through EvdevInputEvents. A FakeEvdevDeviceWatch says which nodes exist, and
 * the tests pump the GLib main loop, during which records are read and handlers called. Taps are
 * therefore created and enabled before pumping, so that they see a recording from its start. A
 * recording has an end, at which its device is dropped, so a device count falling to zero shows
 * that it was read through.
 */
#include "platform/input/EvdevInputEvents.hpp"
#include "platform/input/FakeEvdevDeviceWatch.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/EvdevRecording.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>

#include <iostream>

namespace {

using platform::input::EventMask;
using platform::input::EventType;
using platform::input::EvdevInputEvents;
using platform::input::EvdevKeymap;
using platform::input::FakeEvdevDeviceWatch;
using platform::input::InputEvent;
using platform::input::maskBit;
namespace EventFlags = platform::input::EventFlags;

// keyUp is left out, so the release of D in the recording gives no event.
const EventMask triggerMask =
    maskBit(EventType::keyDown) | maskBit(EventType::otherMouseDown) | maskBit(EventType::otherMouseUp);

// Ctrl+D pressed, repeated and let go, then the side button pressed and released.
testsupport::EvdevRecording triggerRecording() {
    testsupport::EvdevRecording recording;
    recording.key(KEY_LEFTCTRL, 1).key(KEY_D, 1).key(KEY_D, 2).key(KEY_D, 0).key(KEY_LEFTCTRL, 0).tap(BTN_SIDE);
    return recording;
}

void expectTriggerEvents(const std::vector<InputEvent>& events) {
    // Of the seven key changes in the recording four make it through: D down, D repeated, side
    // button down and side button up.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].type, EventType::keyDown);
    EXPECT_EQ(events[0].keyCode, 2);
    EXPECT_EQ(events[0].flags, EventFlags::control);
    EXPECT_EQ(events[0].autorepeat, 0);
    EXPECT_EQ(events[1].autorepeat, 1);
    EXPECT_EQ(events[2].type, EventType::otherMouseDown);
    EXPECT_EQ(events[2].buttonNumber, 3);
    EXPECT_EQ(events[3].type, EventType::otherMouseUp);
    EXPECT_EQ(events[3].buttonNumber, 3);
}

class EvdevInputEventsTest : public ::testing::Test {
protected:
    // The events over `nodes`, its watch kept for the test to change.
    EvdevInputEvents& make(std::vector<std::filesystem::path> nodes) {
        auto owned = std::make_unique<FakeEvdevDeviceWatch>(std::move(nodes));
        // Taken before the move empties owned. The watch belongs to events from then on, so this
        // pointer must not be used once events is replaced.
        watch = owned.get();
        events = std::make_unique<EvdevInputEvents>(std::move(owned), EvdevKeymap({.layout = "us"}));
        return *events;
    }
    std::filesystem::path write(const std::string& name, const testsupport::EvdevRecording& recording) {
        // An ordinary file serves as the device node; unlike a device it has an end.
        auto path = folder / name;
        platform::files::writeAtomically(path, std::span<const std::byte>(recording.bytes()));
        return path;
    }
    bool drained() {
        // Also true when no device was ever opened, so tests that need events check those as well.
        return testsupport::pumpUntil([&] { return events->deviceCount() == 0; }, 10);
    }

    // Declared before events so that it is destroyed after it, when the files inside are no longer
    // being read.
    testsupport::TempDir folder;
    FakeEvdevDeviceWatch* watch = nullptr;
    std::unique_ptr<EvdevInputEvents> events;
};

TEST_F(EvdevInputEventsTest, ARecordingReadsAsTheDeviceDidToEnabledTapsAndMonitors) {
    auto& input = make({write("event3", triggerRecording())});
    std::vector<InputEvent> tapped, monitored, disabled;
    auto tap = input.createTap(triggerMask, [&](const InputEvent& event) { tapped.push_back(event); });
    // Never enabled, so its list must stay empty although the mask matches.
    auto off = input.createTap(triggerMask, [&](const InputEvent& event) { disabled.push_back(event); });
    tap->setEnabled(true);
    auto monitor = input.addGlobalMonitor(maskBit(EventType::otherMouseUp),
                                          [&](const InputEvent& event) { monitored.push_back(event); });
    ASSERT_TRUE(watch->isStarted());
    ASSERT_TRUE(drained()) << "a recording read to its end is dropped";
    expectTriggerEvents(tapped);
    EXPECT_TRUE(disabled.empty());
    ASSERT_EQ(monitored.size(), 1u);
    EXPECT_EQ(monitored[0].type, EventType::otherMouseUp);
}

TEST_F(EvdevInputEventsTest, DevicesAddedLaterAreReadAndRemovedOnesAreNot) {
    auto& input = make({});
    std::vector<InputEvent> seen;
    auto tap = input.createTap(triggerMask, [&](const InputEvent& event) { seen.push_back(event); });
    tap->setEnabled(true);

    watch->add(write("event4", triggerRecording()));
    watch->remove(folder / "event4"); // gone before the main loop read it
    watch->add(folder / "event9");    // no such node
    // The condition is never true, so the loop runs for the full 0.2 seconds and a stray event has
    // time to show.
    testsupport::pumpUntil([] { return false; }, 0.2);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(input.deviceCount(), 0u);
    EXPECT_EQ(input.refusedCount(), 0u) << "a missing node is not one the user may not read";

    watch->add(write("event5", triggerRecording()));
    // Counted straight after add, before the loop is pumped again, so the node has to be opened
    // within that call.
    EXPECT_EQ(input.deviceCount(), 1u);
    ASSERT_TRUE(drained());
    expectTriggerEvents(seen);
}

TEST_F(EvdevInputEventsTest, ATapDestroyedByItsHandlerGetsNothingMore) {
    auto& input = make({write("event1", triggerRecording())});
    std::vector<InputEvent> first, other;
    std::unique_ptr<platform::input::EventTap> tap;
    tap = input.createTap(triggerMask, [&](const InputEvent& event) {
        first.push_back(event);
        // Destroys the tap while its own handler is running, so nothing after this may touch it.
        // The second tap must still get this same event and the three that follow.
        tap.reset();
    });
    tap->setEnabled(true);
    auto second = input.createTap(triggerMask, [&](const InputEvent& event) { other.push_back(event); });
    second->setEnabled(true);
    ASSERT_TRUE(drained());
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(other.size(), 4u);
}

TEST_F(EvdevInputEventsTest, ANodeTheUserMayNotReadIsCountedAndSkipped) {
    auto node = write("event2", triggerRecording());
    platform::files::FileSystem::standard().setPermissions(node, 0);
    try {
        // Permission bits do not hold root back, so only trying to open the node tells whether the
        // refusal can be tested here.
        platform::files::FileSystem::standard().open(node, {});
        GTEST_SKIP() << "this user reads files without read permission (root): the refusal cannot be shown";
    } catch (const platform::PlatformError&) {
    }
    auto& input = make({node});
    auto tap = input.createTap(triggerMask, [](const InputEvent&) {});
    EXPECT_EQ(input.refusedCount(), 1u);
    EXPECT_EQ(input.deviceCount(), 0u);
}

TEST_F(EvdevInputEventsTest, TheProbeLooksForAnEventNodeThatOpens) {
    auto& files = platform::files::FileSystem::standard();
    EXPECT_FALSE(EvdevInputEvents::isAvailable(files, folder.path())) << "empty";
    EXPECT_FALSE(EvdevInputEvents::isAvailable(files, folder / "missing"));
    // This file can be read, but it is not named like an event node, so it does not count.
    write("mouse0", triggerRecording());
    EXPECT_FALSE(EvdevInputEvents::isAvailable(files, folder.path())) << "no event node";
    write("event0", triggerRecording());
    EXPECT_TRUE(EvdevInputEvents::isAvailable(files, folder.path()));
}

// A real device made through uinput, where the machine allows it.
TEST_F(EvdevInputEventsTest, AUinputDeviceIsReadLikeARecording) {
    try {
        platform::files::FileSystem::standard().open("/dev/uinput", {.access = platform::files::Access::write});
    } catch (const platform::PlatformError& error) {
        std::cout << "skipped: /dev/uinput cannot be opened for writing here (" << error.what() << ")\n";
        GTEST_SKIP() << "no writable /dev/uinput";
    }
    libevdev* description = libevdev_new();
    libevdev_set_name(description, "parlix test keyboard");
    for (unsigned code : {KEY_LEFTCTRL, KEY_D, BTN_SIDE, BTN_LEFT})
        libevdev_enable_event_code(description, EV_KEY, code, nullptr);
    libevdev_uinput* device = nullptr;
    int made = libevdev_uinput_create_from_device(description, LIBEVDEV_UINPUT_OPEN_MANAGED, &device);
    libevdev_free(description);
    if (made < 0) GTEST_SKIP() << "uinput refused a device (" << made << ")";
    // From here on each way out of the test, a failed assertion included, removes the device.
    std::unique_ptr<libevdev_uinput, void (*)(libevdev_uinput*)> owned(device, libevdev_uinput_destroy);
    const char* node = libevdev_uinput_get_devnode(device);
    ASSERT_NE(node, nullptr);

    auto& input = make({node});
    std::vector<InputEvent> seen;
    auto tap = input.createTap(triggerMask, [&](const InputEvent& event) { seen.push_back(event); });
    tap->setEnabled(true);
    // The node must be open before anything is sent, because the kernel passes events only to
    // readers that already have it open.
    ASSERT_EQ(input.deviceCount(), 1u);
    auto send = [&](unsigned code, int value) {
        libevdev_uinput_write_event(device, EV_KEY, code, value);
        // The report closes the frame; the kernel holds the key change back from readers until it
        // arrives.
        libevdev_uinput_write_event(device, EV_SYN, SYN_REPORT, 0);
    };
    send(KEY_LEFTCTRL, 1);
    send(KEY_D, 1);
    send(KEY_D, 2);
    send(KEY_D, 0);
    send(KEY_LEFTCTRL, 0);
    send(BTN_SIDE, 1);
    send(BTN_SIDE, 0);
    // A live device has no end to drain to, so the wait is for the four expected events.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return seen.size() >= 4; }, 10));
    expectTriggerEvents(seen);
}

} // namespace
