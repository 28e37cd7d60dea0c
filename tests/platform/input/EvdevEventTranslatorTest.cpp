/*
 * Feeds evdev records, written as tables, through EvdevEventTranslator and compares the input
 * events that come out. The keymap settles which key code an evdev key gets under a layout, while
 * the translator remembers held modifiers from record to record and puts them in the flags.
 * Records that make no event leave no trace in the result, so the expected lists hold events
 * alone.
 */
#include "platform/input/EvdevEventTranslator.hpp"

#include <gtest/gtest.h>
#include <linux/input.h>

namespace {

using platform::input::EvdevEventTranslator;
using platform::input::EvdevKeymap;
using platform::input::EvdevRecord;
using platform::input::EventType;
using platform::input::InputEvent;
namespace EventFlags = platform::input::EventFlags;

EvdevRecord key(std::uint16_t code, std::int32_t value) { return {EV_KEY, code, value}; }
const EvdevRecord report{EV_SYN, SYN_REPORT, 0};
const EvdevRecord dropped{EV_SYN, SYN_DROPPED, 0};

// The code is compared with keyCode for key events and with buttonNumber for the rest, so one
// table can mix both.
struct Expected {
    EventType type;
    std::int64_t code; // key code or button number
    std::uint64_t flags = 0;
    std::int64_t autorepeat = 0;
};

std::vector<InputEvent> translate(const EvdevKeymap& keymap, const std::vector<EvdevRecord>& records) {
    // A fresh translator for each call, so modifiers left held by one case do not reach the next.
    EvdevEventTranslator translator(keymap);
    std::vector<InputEvent> events;
    for (const auto& record : records)
        if (auto event = translator.translate(record)) events.push_back(*event);
    return events;
}

void expectEvents(const std::vector<InputEvent>& events, const std::vector<Expected>& expected) {
    // A size mismatch ends this helper alone, before the loop could index past the shorter list;
    // the caller goes on with its next case.
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t index = 0; index < events.size(); ++index) {
        SCOPED_TRACE(index);
        const auto& event = events[index];
        const auto& want = expected[index];
        EXPECT_EQ(event.type, want.type);
        bool isKey = want.type == EventType::keyDown || want.type == EventType::keyUp;
        EXPECT_EQ(isKey ? event.keyCode : event.buttonNumber, want.code);
        EXPECT_EQ(event.flags, want.flags);
        EXPECT_EQ(event.autorepeat, want.autorepeat);
    }
}

TEST(EvdevEventTranslator, KeysAndButtonsReadAsOnX11) {
    EvdevKeymap us({.layout = "us"});
    struct Case {
        const char* name;
        std::vector<EvdevRecord> records;
        std::vector<Expected> expected;
    };
    const std::uint64_t controlShift = EventFlags::control | EventFlags::shift;
    // In the first case Shift is released before the last D press, so that event carries control
    // alone; the modifier keys themselves give no events. In the lost-records case skipping ends
    // at the next report, and the D after it has no flags although no release of Ctrl was read.
    const std::vector<Case> cases{
        {"a key with its exact modifiers, held and repeated",
         {key(KEY_LEFTCTRL, 1), report, key(KEY_RIGHTSHIFT, 1), report, key(KEY_D, 1), report, key(KEY_D, 2), report,
          key(KEY_D, 0), key(KEY_RIGHTSHIFT, 0), key(KEY_D, 1)},
         {{EventType::keyDown, 2, controlShift},
          {EventType::keyDown, 2, controlShift, 1},
          {EventType::keyUp, 2, controlShift},
          {EventType::keyDown, 2, EventFlags::control}}},
        {"Super and Alt as Command and Option",
         {key(KEY_LEFTMETA, 1), key(KEY_RIGHTALT, 1), key(KEY_SPACE, 1)},
         {{EventType::keyDown, 49, EventFlags::command | EventFlags::alternate}}},
        {"the keys that put the caret at a line start",
         {key(KEY_ENTER, 1), key(KEY_KPENTER, 1), key(KEY_TAB, 1), key(KEY_ESC, 1)},
         {{EventType::keyDown, 36}, {EventType::keyDown, 76}, {EventType::keyDown, 48}, {EventType::keyDown, 53}}},
        {"the side buttons press and release, left and right only press",
         {key(BTN_SIDE, 1), key(BTN_SIDE, 0), key(BTN_EXTRA, 1), key(BTN_EXTRA, 0), key(BTN_LEFT, 1),
          key(BTN_LEFT, 0), key(BTN_RIGHT, 1), key(BTN_MIDDLE, 1), key(BTN_MIDDLE, 0)},
         {{EventType::otherMouseDown, 3},
          {EventType::otherMouseUp, 3},
          {EventType::otherMouseDown, 4},
          {EventType::otherMouseUp, 4},
          {EventType::leftMouseDown, 0},
          {EventType::rightMouseDown, 1},
          {EventType::otherMouseDown, 2},
          {EventType::otherMouseUp, 2}}},
        {"records lost: the rest of the frame is skipped and held keys forgotten",
         {key(KEY_LEFTCTRL, 1), report, dropped, key(KEY_D, 1), key(KEY_D, 0), report, key(KEY_D, 1)},
         {{EventType::keyDown, 2}}},
        {"what is no key or button makes nothing",
         {{EV_REL, REL_X, 5}, key(KEY_D, 7), key(KEY_D, -1), key(BTN_SIDE, 2), key(BTN_JOYSTICK, 1),
          {EV_MSC, MSC_SCAN, 32}, key(KEY_LEFTSHIFT, 1)},
         {}},
    };
    for (const auto& [name, records, expected] : cases) {
        SCOPED_TRACE(name);
        expectEvents(translate(us, records), expected);
    }
}

TEST(EvdevEventTranslator, KeysFollowTheSessionsLayoutAndKeepTheirUsKeyWhereItHasNoLatinSymbol) {
    struct Case {
        const char* layout;
        std::uint16_t key;
        std::int64_t keyCode;
    };
    // The German layout swaps Y and Z, so KEY_Z there gives the same code, 16, as KEY_Y on the US
    // one. The Russian D key yields a Cyrillic letter and falls back to 2, its US code.
    for (auto [layout, evdevKey, keyCode] : {Case{"de", KEY_Y, 6}, Case{"de", KEY_Z, 16}, Case{"us", KEY_Y, 16},
                                             Case{"ru", KEY_D, 2}, Case{"ru", KEY_SPACE, 49}}) {
        SCOPED_TRACE(std::string(layout) + " " + std::to_string(evdevKey));
        EvdevKeymap keymap({.layout = layout});
        expectEvents(translate(keymap, {key(evdevKey, 1)}), {{EventType::keyDown, keyCode}});
    }
}

TEST(EvdevKeymap, AnUnknownLayoutIsRefused) {
    // An unknown name fails at construction instead of quietly falling back to the US layout.
    EXPECT_THROW(EvdevKeymap({.layout = "no-such-layout"}), std::runtime_error);
}

} // namespace
