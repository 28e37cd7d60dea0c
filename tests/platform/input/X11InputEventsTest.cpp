// The X11 input backend on a private X display: buttons and keys pressed through the XTest
// extension reach a tap as the trigger expects them, and a monitor sees the clicks.
#include "platform/input/X11InputEvents.hpp"

#include "platform/dispatch/SerialQueue.hpp"
#include "tests/support/EntryWindow.hpp"
#include "tests/support/ProcessHome.hpp"
#include "tests/support/XvfbDisplay.hpp"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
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
    EXPECT_TRUE(X11InputEvents::isAvailable()) << "the start-up probe on a display with XInput 2.2 and XTest";
    X11InputEvents input(mainQueue);
    Received received;
    // The trigger's kinds: key down, other mouse down and other mouse up.
    auto tap = tapOf(
        input, maskBit(EventType::keyDown) | maskBit(EventType::otherMouseDown) | maskBit(EventType::otherMouseUp),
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
    auto monitor = monitorOf(input, maskBit(EventType::leftMouseDown), received.handler());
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

    unsigned code(KeySym symbol) const { return XKeysymToKeycode(xtest.get(), symbol); }

    void press(std::initializer_list<KeySym> keys) const {
        for (auto key : keys)
            XTestFakeKeyEvent(xtest.get(), code(key), True, CurrentTime);
        for (auto key = std::rbegin(keys); key != std::rend(keys); ++key)
            XTestFakeKeyEvent(xtest.get(), code(*key), False, CurrentTime);
        XFlush(xtest.get());
    }

    // Tries to take a key on the test's own connection, as another application would; keeps it
    // when `keep`.
    bool otherClientGrabs(unsigned key, unsigned modifiers, bool keep) const {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XIGrabModifiers grab{static_cast<int>(modifiers), 0};
        Window root = DefaultRootWindow(xtest.get());
        auto detail = static_cast<int>(key);
        bool taken = XIGrabKeycode(xtest.get(), XIAllMasterDevices, detail, root, XIGrabModeAsync, XIGrabModeAsync,
                                   False, &mask, 1, &grab) == 0;
        if (taken && !keep) XIUngrabKeycode(xtest.get(), XIAllMasterDevices, detail, root, 1, &grab);
        XSync(xtest.get(), False); // the server has let go before the backend asks again
        return taken;
    }
    bool otherClientTakesSuperShiftD(bool keep) const {
        return otherClientGrabs(code(XK_d), ShiftMask | Mod4Mask, keep);
    }
    // Whether Super+Shift on the key `keyCode` is held by the tap (another client cannot take it).
    bool heldAt(unsigned keyCode) const { return !otherClientGrabs(keyCode, ShiftMask | Mod4Mask, false); }
    // Presses the keys by their codes, then releases them in the other order.
    void pressCodes(std::initializer_list<unsigned> codes) const {
        for (auto key : codes)
            XTestFakeKeyEvent(xtest.get(), key, True, CurrentTime);
        for (auto key = std::rbegin(codes); key != std::rend(codes); ++key)
            XTestFakeKeyEvent(xtest.get(), *key, False, CurrentTime);
        XFlush(xtest.get());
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
        ASSERT_TRUE(loadLayout(xtest.get(), "pc+us+inet(evdev)"));
        settle();
        const unsigned oldCode = codeNow(display.name(), XK_d);
        ASSERT_TRUE(heldAt(oldCode));
        c.change(xtest.get(), oldCode);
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
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_ButtonPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
    Window root = DefaultRootWindow(xtest.get());
    EXPECT_NE(XIGrabButton(xtest.get(), XIAllMasterDevices, 8, root, None, XIGrabModeAsync, XIGrabModeAsync, False,
                           &mask, 1, &any),
              0)
        << "X button 8 is the fourth mouse button, numbered 3";
    auto events = clickUntil(8, received, 1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].buttonNumber, 3);
}
