// The X11 input backend on a private X display: buttons and keys pressed through the XTest
// extension reach a tap as the trigger expects them, and a monitor sees the clicks.
#include "platform/input/X11InputEvents.hpp"

#include "platform/dispatch/SerialQueue.hpp"
#include "tests/support/EntryWindow.hpp"
#include "tests/support/ProcessHome.hpp"
#include "tests/support/XTestInput.hpp"
#include "tests/support/XvfbDisplay.hpp"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using namespace platform::input;

namespace {

constexpr double waitSeconds = 20; // a bound for a loaded machine, not a goal

// The kinds the trigger watches: key down, other mouse down and other mouse up.
const EventMask triggerKinds =
    maskBit(EventType::keyDown) | maskBit(EventType::otherMouseDown) | maskBit(EventType::otherMouseUp);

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
        return waitUntil([count](const std::vector<InputEvent>& events) { return events.size() >= count; }, seconds);
    }
    // Waits a little until the events so far satisfy `done`; all that came.
    std::vector<InputEvent> waitUntil(const std::function<bool(const std::vector<InputEvent>&)>& done, double seconds) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(events_); });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<InputEvent> events_;
};

// A tap or monitor made, changed and dropped on the main queue's thread, where the application
// uses them and their handlers run.
template <typename Registration> class OnMain {
public:
    OnMain(platform::dispatch::Queue& queue, const std::function<std::unique_ptr<Registration>()>& make)
        : queue_(queue) {
        queue_.sync([&] { held_ = make(); });
    }
    ~OnMain() {
        queue_.sync([this] { held_.reset(); });
    }
    OnMain(const OnMain&) = delete;
    OnMain& operator=(const OnMain&) = delete;

    bool made() const { return held_ != nullptr; }
    void setEnabled(bool enabled) requires std::same_as<Registration, EventTap> {
        queue_.sync([&] { held_->setEnabled(enabled); });
    }
    void setCombination(std::optional<InputCombination> combination) requires std::same_as<Registration, EventTap> {
        queue_.sync([&] { held_->setCombination(combination); });
    }

private:
    platform::dispatch::Queue& queue_;
    std::unique_ptr<Registration> held_;
};

class X11InputEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The one reason to skip: this machine cannot run a virtual display at all.
        if (!display.running()) GTEST_SKIP() << display.error();
        user = std::make_unique<testsupport::XTestInput>(display.name());
        ASSERT_TRUE(user->connected()) << "the test's own connection";
    }
    // Presses and releases the X button (8 and 9 are the side buttons) until `received` has
    // `count` events: the backend selects its events on its own connection, so the first
    // clicks may come before it listens.
    std::vector<InputEvent> clickUntil(unsigned button, Received& received, std::size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
        std::vector<InputEvent> events;
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            user->button(button, true);
            user->button(button, false);
            events = received.waitFor(count, 0.2);
        }
        return events;
    }

    // A tap or monitor of `input` on the main queue; null when the backend makes none.
    std::unique_ptr<OnMain<EventTap>> tapOf(X11InputEvents& input, EventMask mask, InputEvents::Handler handler) {
        auto tap =
            std::make_unique<OnMain<EventTap>>(mainQueue, [&] { return input.createTap(mask, std::move(handler)); });
        return tap->made() ? std::move(tap) : nullptr;
    }
    std::unique_ptr<OnMain<GlobalMonitor>> monitorOf(X11InputEvents& input, EventMask mask,
                                                     InputEvents::Handler handler) {
        auto monitor = std::make_unique<OnMain<GlobalMonitor>>(
            mainQueue, [&] { return input.addGlobalMonitor(mask, std::move(handler)); });
        return monitor->made() ? std::move(monitor) : nullptr;
    }

    testsupport::ProcessHome home; // what the desktop libraries and helpers keep stays in it
    testsupport::XvfbDisplay display;
    std::unique_ptr<testsupport::XTestInput> user; // the keyboard and mouse, and another client
    platform::dispatch::SerialQueue mainQueue{"x11-input-test"};
};

} // namespace

TEST_F(X11InputEventsTest, ASideButtonReachesTheTapAsTheTriggerWatchesIt) {
    EXPECT_TRUE(X11InputEvents::isAvailable()) << "the start-up probe on a display with XInput 2.2 and XTest";
    X11InputEvents input(mainQueue);
    Received received;
    auto tap = tapOf(input, triggerKinds, received.handler());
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
    user->button(9, true);
    user->button(9, false);
    EXPECT_EQ(received.waitFor(3, 0.5).size(), events.size());
    tap->setEnabled(true);
    auto more = clickUntil(9, received, events.size() + 2);
    ASSERT_GE(more.size(), events.size() + 2);
    EXPECT_EQ(more[events.size()].buttonNumber, 4);
}

TEST_F(X11InputEventsTest, AMonitorSeesTheLeftButtonButNotTheSideButtons) {
    X11InputEvents input(mainQueue);
    Received received;
    auto monitor = monitorOf(input, maskBit(EventType::leftMouseDown), received.handler());
    ASSERT_TRUE(monitor);
    auto events = clickUntil(1, received, 1);
    ASSERT_FALSE(events.empty()) << "no left click reached the monitor";
    EXPECT_EQ(events[0].type, EventType::leftMouseDown);
    auto count = received.settled(events.size()).size();
    user->button(8, true);
    user->button(8, false);
    EXPECT_EQ(received.waitFor(count + 1, 0.5).size(), count) << "a kind outside the mask";
}

namespace {

// The trigger's default combination: Super (the Command flag) + Shift + D.
const InputCombination superShiftD{.keyCode = 2, .flags = EventFlags::command | EventFlags::shift};
// A combination the test's own connection holds throughout, so that asking for it is always
// refused: the refusal marks the point where the backend has settled every earlier request.
const InputCombination fenceCombination{.keyCode = 122, .flags = EventFlags::control}; // Ctrl+F1

class X11GrabTest : public X11InputEventsTest {
protected:
    void SetUp() override {
        X11InputEventsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(otherClientGrabs(code(XK_F1), ControlMask, true));
        fenceTap = tapOf(input, maskBit(EventType::keyDown), fenceNotices.handler());
        ASSERT_TRUE(fenceTap);
        fenceTap->setEnabled(true);
    }

    unsigned code(KeySym symbol) const { return user->code(symbol); }
    void press(std::initializer_list<unsigned long> keys) const { user->press(keys); }

    // Tries to take a key, or an X button under any modifiers, as another application would;
    // keeps it when `keep`.
    bool otherClientGrabs(unsigned key, unsigned modifiers, bool keep) const {
        return user->grabKey(key, modifiers, keep);
    }
    bool otherClientGrabsButton(unsigned button, bool keep) const { return user->grabButton(button, keep); }
    bool otherClientTakesSuperShiftD(bool keep) const {
        return otherClientGrabs(code(XK_d), ShiftMask | Mod4Mask, keep);
    }
    // Whether Super+Shift on the key `keyCode` is held by the tap (another client cannot take it).
    bool heldAt(unsigned keyCode) const { return !otherClientGrabs(keyCode, ShiftMask | Mod4Mask, false); }
    // Presses the keys by their codes, then releases them in the other order.
    void pressCodes(std::initializer_list<unsigned> codes) const {
        for (auto key : codes)
            user->keyCode(key, true);
        for (auto key = std::rbegin(codes); key != std::rend(codes); ++key)
            user->keyCode(*key, false);
    }

    // One key or X button going down or up, as the keyboard and the mouse send it.
    void key(KeySym symbol, bool down) const { user->key(symbol, down); }
    void button(unsigned xButton, bool down) const { user->button(xButton, down); }
    // The events that came before a press of F2 made now: the backend delivers them in the
    // order the server sent them, so nothing done before the press is still on its way.
    std::vector<InputEvent> beforeMarker(Received& received) const {
        press({XK_F2});
        auto isMarker = [](const InputEvent& e) { return e.type == EventType::keyDown && e.keyCode == 120; };
        auto events = received.waitUntil(
            [&](const std::vector<InputEvent>& so) { return std::ranges::any_of(so, isMarker); }, waitSeconds);
        auto marker = std::ranges::find_if(events, isMarker);
        EXPECT_NE(marker, events.end()) << "the marker (F2) never came";
        events.erase(marker, events.end());
        return events;
    }

    // Waits until the backend has settled every grab asked for so far.
    void settle() {
        auto before = fenceNotices.settled(0).size();
        fenceTap->setCombination(fenceCombination);
        ASSERT_EQ(fenceNotices.waitFor(before + 1, waitSeconds).size(), before + 1) << "no refusal of the fence";
        fenceTap->setCombination(std::nullopt);
    }
    // Whether the tap holds Super+Shift+D once the backend has settled.
    bool heldByTheTap() {
        settle();
        return !otherClientTakesSuperShiftD(false);
    }

    // An enabled tap on key downs that asks for Super+Shift+D.
    std::unique_ptr<OnMain<EventTap>> superShiftDTap(Received& received) {
        auto tap = tapOf(input, maskBit(EventType::keyDown), received.handler());
        if (!tap) return nullptr;
        tap->setEnabled(true);
        tap->setCombination(superShiftD);
        return tap;
    }

    static bool hasCombination(const std::vector<InputEvent>& events) {
        return std::ranges::any_of(events, [](const InputEvent& e) {
            return e.type == EventType::keyDown && e.keyCode == superShiftD.keyCode &&
                   (e.flags & (EventFlags::command | EventFlags::shift)) == superShiftD.flags;
        });
    }

    X11InputEvents input{mainQueue};
    Received fenceNotices;
    std::unique_ptr<OnMain<EventTap>> fenceTap;
};

} // namespace

TEST_F(X11GrabTest, TheCombinationReachesTheTapAndNotTheFocusedEntryUntilItChanges) {
    testsupport::EntryWindow window({});
    ASSERT_TRUE(window.waitUntilReady(waitSeconds)) << "the entry window did not come up";
    Received received;
    auto tap = superShiftDTap(received);
    ASSERT_TRUE(tap);
    ASSERT_TRUE(heldByTheTap());

    // With Caps Lock on too: the grab covers every lock state.
    for (auto keys : {std::initializer_list<KeySym>{XK_Super_L, XK_Shift_L, XK_d},
                      std::initializer_list<KeySym>{XK_Caps_Lock},
                      {XK_Super_L, XK_Shift_L, XK_d},
                      {XK_Caps_Lock}})
        press(keys);
    press({XK_x});
    EXPECT_EQ(window.nextText(waitSeconds), "x") << "the combination typed into the entry";
    auto events = received.waitFor(5, waitSeconds);
    EXPECT_EQ(events.size(), 5U) << "every key down reaches the tap: the combination and Caps Lock twice, then x";
    EXPECT_TRUE(hasCombination(events)) << "the tap still sees the combination";

    // Another combination gives the first up: it types again.
    tap->setCombination(InputCombination{.keyCode = 49, .flags = EventFlags::control});
    EXPECT_FALSE(heldByTheTap());
    press({XK_Super_L, XK_Shift_L, XK_d});
    EXPECT_EQ(window.nextText(waitSeconds), "xD");

    // A disabled tap holds nothing; enabled again it takes its combination back.
    tap->setCombination(superShiftD);
    EXPECT_TRUE(heldByTheTap());
    tap->setEnabled(false);
    EXPECT_FALSE(heldByTheTap());
    tap->setEnabled(true);
    EXPECT_TRUE(heldByTheTap());
    tap.reset();
    EXPECT_FALSE(heldByTheTap()) << "released with the tap";
}

namespace {

// The keyboard's key code for `symbol` as the server maps it now, read on a new connection
// (an open one knows the mapping only once it has read the change's notices).
unsigned codeNow(const std::string& display, KeySym symbol) {
    Display* fresh = XOpenDisplay(display.c_str());
    if (!fresh) return 0;
    unsigned code = XKeysymToKeycode(fresh, symbol);
    XCloseDisplay(fresh);
    return code;
}

// Loads a whole keyboard description of these symbols, as a layout switcher does.
bool loadLayout(Display* connection, const char* symbols) {
    XkbComponentNamesRec names{};
    std::string keycodes = "evdev", types = "complete", compat = "complete", chosen = symbols;
    names.keycodes = keycodes.data();
    names.types = types.data();
    names.compat = compat.data();
    names.symbols = chosen.data();
    XkbDescPtr loaded = XkbGetKeyboardByName(connection, XkbUseCoreKbd, &names, XkbGBN_AllComponentsMask,
                                             XkbGBN_AllComponentsMask & ~XkbGBN_GeometryMask, True);
    if (!loaded) return false;
    XkbFreeKeyboard(loaded, XkbAllComponentsMask, True);
    XSync(connection, False);
    return true;
}

// A key code the keyboard maps to nothing.
unsigned spareCode(Display* connection) {
    int lowest = 0, highest = 0;
    XDisplayKeycodes(connection, &lowest, &highest);
    for (int code = highest; code >= lowest; --code) {
        if (XkbKeycodeToKeysym(connection, static_cast<KeyCode>(code), 0, 0) == NoSymbol)
            return static_cast<unsigned>(code);
    }
    return 0;
}

} // namespace

TEST_F(X11GrabTest, WhenTheKeyboardMappingChangesTheCombinationIsTakenAtItsNewKey) {
    struct Case {
        const char* name;
        std::function<void(Display*, unsigned dCode)> change; // leaves "e" on D's old key
    };
    const Case cases[] = {
        {"D's key remapped to E, D moved to a spare key (MappingNotify)",
         [](Display* connection, unsigned dCode) {
             unsigned spare = spareCode(connection);
             ASSERT_NE(spare, 0u);
             KeySym d[] = {XK_d, XK_D}, e[] = {XK_e, XK_E};
             XChangeKeyboardMapping(connection, static_cast<int>(spare), 2, d, 1);
             XChangeKeyboardMapping(connection, static_cast<int>(dCode), 2, e, 1);
             XSync(connection, False);
         }},
        {"another layout loaded (Dvorak, where D's old key is E)",
         [](Display* connection, unsigned) { ASSERT_TRUE(loadLayout(connection, "pc+us(dvorak)+inet(evdev)")); }},
    };
    testsupport::EntryWindow window({});
    ASSERT_TRUE(window.waitUntilReady(waitSeconds)) << "the entry window did not come up";
    Received received;
    auto tap = superShiftDTap(received);
    ASSERT_TRUE(tap);
    std::string typed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(loadLayout(user->connection(), "pc+us+inet(evdev)"));
        settle();
        const unsigned oldCode = codeNow(display.name(), XK_d);
        ASSERT_TRUE(heldAt(oldCode));
        c.change(user->connection(), oldCode);
        const unsigned newCode = codeNow(display.name(), XK_d);
        ASSERT_NE(newCode, oldCode);
        settle();
        EXPECT_TRUE(heldAt(newCode)) << "the combination is taken at D's new key";
        EXPECT_FALSE(heldAt(oldCode)) << "and given up at its old one";

        auto seen = received.settled(0).size();
        pressCodes({code(XK_Super_L), code(XK_Shift_L), newCode});
        pressCodes({code(XK_Super_L), code(XK_Shift_L), oldCode});
        typed += "E";
        EXPECT_EQ(window.nextText(waitSeconds), typed) << "the old key types what it now is, the new one nothing";
        auto events = received.waitFor(seen + 2, waitSeconds);
        EXPECT_TRUE(hasCombination({events.begin() + static_cast<std::ptrdiff_t>(seen), events.end()}))
            << "the tap sees the combination at its new key";
    }
}

TEST_F(X11GrabTest, ACombinationAnotherClientHoldsIsRefusedOnceAndTheTapStillListens) {
    ASSERT_TRUE(otherClientTakesSuperShiftD(true));
    Received received;
    auto tap = superShiftDTap(received);
    ASSERT_TRUE(tap);
    auto events = received.waitFor(1, waitSeconds);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::combinationRefused);

    press({XK_Super_L, XK_Shift_L, XK_d});
    events = received.waitFor(2, waitSeconds);
    EXPECT_TRUE(hasCombination(events)) << "a refused tap still listens";
    EXPECT_EQ(std::ranges::count(events, EventType::combinationRefused, &InputEvent::type), 1);
}

TEST_F(X11GrabTest, TheChosenSideButtonIsTakenUnderAnyModifiers) {
    Received received;
    auto tap = tapOf(input, maskBit(EventType::otherMouseDown), received.handler());
    ASSERT_TRUE(tap);
    tap->setEnabled(true);
    tap->setCombination(InputCombination{.isMouse = true, .button = 3});
    settle();
    EXPECT_FALSE(otherClientGrabsButton(8, false)) << "X button 8 is the fourth mouse button, numbered 3";
    auto events = clickUntil(8, received, 1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].buttonNumber, 3);
}

TEST_F(X11GrabTest, AHeldSideButtonIsReleasedTenTimesInARowGrabbedOrNot) {
    struct Case {
        const char* name;
        bool tapAsks;          // the tap asks for the button
        bool otherClientHolds; // another application took it first
    };
    for (const auto& c : {Case{"grabbed by the tap", true, false}, Case{"held by another client", true, true},
                          Case{"not grabbed", false, false}}) {
        SCOPED_TRACE(c.name);
        if (c.otherClientHolds) {
            ASSERT_TRUE(otherClientGrabsButton(9, true));
        }
        Received received;
        auto tap = tapOf(input, triggerKinds, received.handler());
        ASSERT_TRUE(tap);
        tap->setEnabled(true);
        if (c.tapAsks) tap->setCombination(InputCombination{.isMouse = true, .button = 4});
        settle();
        if (c.tapAsks && !c.otherClientHolds) {
            ASSERT_FALSE(otherClientGrabsButton(9, false)) << "the tap holds it";
        }
        // The refusal, where another client holds the button, came before the fence.
        const auto notices = received.waitFor(0, 0).size();
        EXPECT_EQ(notices, c.otherClientHolds ? 1u : 0u);

        std::size_t seen = notices;
        for (int round = 1; round <= 10; ++round) {
            SCOPED_TRACE(round);
            button(9, true);
            ASSERT_GE(received.waitFor(++seen, waitSeconds).size(), seen) << "the press";
            // The other side button, pressed and released meanwhile, comes through as well.
            if (round == 5) {
                button(8, true);
                button(8, false);
                seen += 2;
            }
            button(9, false);
            ASSERT_GE(received.waitFor(++seen, waitSeconds).size(), seen) << "the release";
        }
        auto events = beforeMarker(received);
        ASSERT_EQ(events.size(), seen) << "each press and release once";
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(notices));
        std::erase_if(events, [](const InputEvent& e) { return e.buttonNumber == 3; });
        ASSERT_EQ(events.size(), 20u) << "button 8 down and up, once each";
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].type, i % 2 == 0 ? EventType::otherMouseDown : EventType::otherMouseUp) << i;
            EXPECT_EQ(events[i].buttonNumber, 4) << i;
        }
        tap.reset();
        settle(); // the button is let go before the next case
        if (c.otherClientHolds) user->ungrabButton(9);
    }
}

TEST_F(X11GrabTest, TheHotkeyIsAFreshPressTenTimesInARowAndNeverTypes) {
    // How each press is made, in turn: the modifiers let go first while D is still held (the
    // keyboard is grabbed then), D let go first, and D held until the keyboard repeats it.
    enum class Way { modifiersUpFirst, keyUpFirst, heldUntilRepeated };
    testsupport::EntryWindow window({});
    ASSERT_TRUE(window.waitUntilReady(waitSeconds)) << "the entry window did not come up";
    Received received;
    auto tap = superShiftDTap(received);
    ASSERT_TRUE(tap);
    ASSERT_TRUE(heldByTheTap());

    std::size_t seen = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto way = static_cast<Way>(round % 3);
        key(XK_Super_L, true);
        key(XK_Shift_L, true);
        key(XK_d, true);
        int repeats = way == Way::heldUntilRepeated ? 3 : 0;
        for (int i = 0; i < repeats; ++i)
            key(XK_d, true);
        if (way == Way::modifiersUpFirst) {
            key(XK_Shift_L, false);
            key(XK_Super_L, false);
            key(XK_d, false);
        } else {
            key(XK_d, false);
            key(XK_Shift_L, false);
            key(XK_Super_L, false);
        }
        auto events = received.waitFor(seen + 1 + static_cast<std::size_t>(repeats), waitSeconds);
        ASSERT_GE(events.size(), seen + 1 + static_cast<std::size_t>(repeats));
        EXPECT_TRUE(hasCombination({events.begin() + static_cast<std::ptrdiff_t>(seen), events.end()}));
        EXPECT_EQ(events[seen].autorepeat, 0) << "a new press, not D still held from the last one";
        for (int i = 1; i <= repeats; ++i)
            EXPECT_NE(events[seen + static_cast<std::size_t>(i)].autorepeat, 0) << "the keyboard's repeat " << i;
        seen += 1 + static_cast<std::size_t>(repeats);
    }
    press({XK_x});
    EXPECT_EQ(window.nextText(waitSeconds), "x") << "the combination typed nothing";
    auto events = received.waitFor(seen + 1, waitSeconds);
    ASSERT_EQ(events.size(), seen + 1) << "each press once";
    EXPECT_EQ(events.back().keyCode, 7) << "x";
    EXPECT_EQ(events.back().flags & (EventFlags::command | EventFlags::shift), 0u) << "no modifier is thought held";
}
