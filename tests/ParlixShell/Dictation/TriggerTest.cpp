/*
 * Drives Trigger with a hand-fed event source, an accessibility switch and a queue that runs only
 * when told, then compares counters and exact log lines. An event goes in through the fake tap,
 * the trigger matches it against its current option, and the callback waits on the queue until
 * runUntilIdle(). A test therefore emits first, drains second and reads the counters last. Log
 * lines written by start(), apply() and the tap-disabled notice can be read without draining.
 */
#include "ParlixShell/Dictation/Trigger.hpp"

#include "platform/accessibility/FakeAccessibility.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/input/FakeInputEvents.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"
#include "tests/support/LineLog.hpp"

#include <gtest/gtest.h>

using namespace parlix;
using platform::input::EventType;
using platform::input::InputEvent;
namespace EventFlags = platform::input::EventFlags;

namespace {

// Button numbers count from zero, so the label's Mouse 5 is button 4. The fields a choice doesn't
// use stay 0, which makes 0 a value that must not match by accident.
const TriggerOption mouseFive{"Mouse 5 →", true, 4, 0, {}};
const TriggerOption commandShiftSpace{"⌘ ⇧ Space", false, 0, 49, {"cmd", "shift"}};
const TriggerOption bareSpace{"Space", false, 0, 49, {}};

InputEvent mouse(EventType type, std::int64_t button) { return {.type = type, .buttonNumber = button}; }
InputEvent key(std::int64_t code, std::uint64_t flags, std::int64_t autorepeat = 0) {
    return {.type = EventType::keyDown, .keyCode = code, .autorepeat = autorepeat, .flags = flags};
}

// Each test gets fresh fakes and counters. Triggers are locals of the test bodies, so they are
// gone before the fakes and counters their callbacks refer to.
class TriggerTest : public ::testing::Test {
protected:
    // Returns the trigger not yet started, so a test can set up refusals or call apply() before
    // any tap exists.
    std::unique_ptr<Trigger> make(const TriggerOption& option) {
        return std::make_unique<Trigger>(
            Trigger::Dependencies{events, accessibility, queue}, log.sink(), [this] { ++presses; },
            [this] { ++releases; }, [this] { ++toggles; }, option);
    }

    // Must stay above the queue: members are initialised in declaration order, and the queue is
    // built from the clock.
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue{clock};
    platform::input::FakeInputEvents events;
    platform::accessibility::FakeAccessibility accessibility;
    testsupport::LineLog log;
    int presses = 0;
    int releases = 0;
    int toggles = 0;
};

} // namespace

TEST_F(TriggerTest, ChosenMouseButtonReportsPressAndReleaseOnTheMainQueue) {
    auto trigger = make(mouseFive);
    trigger->start();
    ASSERT_TRUE(trigger->isListening());
    // Compared whole, so listening for one event type more or fewer fails here. The mask has to
    // cover keys even for a mouse choice, because apply() can later switch to a key on the same
    // tap.
    EXPECT_EQ(events.lastTapMask(), 0x6000400u);
    EXPECT_EQ(log.lines.back(), "триггер поднят: Mouse 5 →");

    events.emit(mouse(EventType::otherMouseDown, 4));
    EXPECT_EQ(presses, 0) << "never called from inside the tap";
    queue.runUntilIdle();
    EXPECT_EQ(presses, 1);
    events.emit(mouse(EventType::otherMouseUp, 4));
    queue.runUntilIdle();
    EXPECT_EQ(releases, 1);

    // Neither the neighbouring button nor a key combination that isn't chosen may count. The full
    // log comparison below also shows that they leave no line behind.
    events.emit(mouse(EventType::otherMouseDown, 3));
    events.emit(key(49, EventFlags::command | EventFlags::shift));
    queue.runUntilIdle();
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(toggles, 0);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"триггер поднят: Mouse 5 →", "кнопка мыши 4: нажата",
                                                   "кнопка мыши 4: отпущена"}));
}

TEST_F(TriggerTest, KeyMatchesOnlyItsExactModifiersAndNoRepeat) {
    struct Row {
        const char* what;
        const TriggerOption* option;
        InputEvent event;
        bool toggles;
    };
    // Command, shift, option and control must match exactly, while caps lock and the numeric pad
    // flag are ignored. An empty modifier list means none may be held, so Shift+Space doesn't fire
    // bare Space. The last row sends button 0, equal to the unused button field of bareSpace:
    // comparing numbers without the kind of choice would wrongly match.
    const Row rows[] = {
        {"cmd+shift", &commandShiftSpace, key(49, EventFlags::command | EventFlags::shift), true},
        {"extra option", &commandShiftSpace, key(49, EventFlags::command | EventFlags::shift | EventFlags::alternate),
         false},
        {"extra control", &commandShiftSpace, key(49, EventFlags::command | EventFlags::shift | EventFlags::control),
         false},
        {"cmd only", &commandShiftSpace, key(49, EventFlags::command), false},
        {"caps lock on", &commandShiftSpace, key(49, EventFlags::command | EventFlags::shift | EventFlags::alphaShift),
         true},
        {"numeric pad flag", &commandShiftSpace,
         key(49, EventFlags::command | EventFlags::shift | EventFlags::numericPad), true},
        {"autorepeat", &commandShiftSpace, key(49, EventFlags::command | EventFlags::shift, 1), false},
        {"other key", &commandShiftSpace, key(2, EventFlags::command | EventFlags::shift), false},
        {"bare key", &bareSpace, key(49, 0), true},
        {"bare key with shift", &bareSpace, key(49, EventFlags::shift), false},
        {"key against a mouse choice", &mouseFive, key(49, 0), false},
        {"mouse against a key choice", &bareSpace, mouse(EventType::otherMouseDown, 0), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The counter and log are shared by the rows, so both start clean; otherwise an accepted
        // row would hide a later one that wrongly fires or stays silent.
        toggles = 0;
        log.lines.clear();
        // Destroyed at the end of each pass, which takes its tap away before the next row's event
        // is emitted.
        auto trigger = make(*row.option);
        trigger->start();
        events.emit(row.event);
        queue.runUntilIdle();
        EXPECT_EQ(toggles, row.toggles ? 1 : 0);
        EXPECT_EQ(log.contains("нажатие принято — " + row.option->label), row.toggles);
    }
}

TEST_F(TriggerTest, ApplySwitchesTheChoiceWithoutANewTap) {
    auto trigger = make(mouseFive);
    trigger->start();
    trigger->apply(commandShiftSpace);
    EXPECT_EQ(log.lines.back(), "триггер: ⌘ ⇧ Space");
    // The old choice must stop working at once: this button was the trigger until apply() and now
    // adds no press.
    events.emit(mouse(EventType::otherMouseDown, 4));
    events.emit(key(49, EventFlags::command | EventFlags::shift));
    queue.runUntilIdle();
    EXPECT_EQ(presses, 0);
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(events.tapsCreated(), 1u);
}

TEST_F(TriggerTest, WhereNoMouseButtonCanBeHeardAMouseChoiceIsLoggedAsSo) {
    // The tap still comes up in this setup, so the start line reads as raised and only carries a
    // warning. The warning goes with the mouse choice: it is absent for the key and returns when
    // the mouse is applied again.
    events.setOffersMouseButtons(false);
    auto trigger = make(mouseFive);
    trigger->start();
    trigger->apply(commandShiftSpace);
    trigger->apply(mouseFive);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "триггер поднят: Mouse 5 → — кнопку мыши так не услышать, выбери клавишу",
                             "триггер: ⌘ ⇧ Space",
                             "триггер: Mouse 5 → — кнопку мыши так не услышать, выбери клавишу",
                         }));
}

TEST_F(TriggerTest, TheTapHoldsTheChosenCombinationFromStartAndEachApply) {
    using platform::input::InputCombination;
    auto trigger = make(mouseFive);
    // Before start() this only replaces the option; start() then claims Space rather than the
    // mouse button given to make().
    trigger->apply(bareSpace);
    EXPECT_TRUE(events.heldCombinations().empty()) << "nothing is taken before the tap exists";
    trigger->start();
    EXPECT_EQ(events.heldCombinations(), (std::vector<InputCombination>{{.keyCode = 49}}));
    // The new combination replaces the old one. The list is compared whole, so a Space still held
    // after the switch would fail here.
    trigger->apply(mouseFive);
    EXPECT_EQ(events.heldCombinations(), (std::vector<InputCombination>{{.isMouse = true, .button = 4}}));
    trigger->apply(commandShiftSpace);
    EXPECT_EQ(events.heldCombinations(),
              (std::vector<InputCombination>{{.keyCode = 49, .flags = EventFlags::command | EventFlags::shift}}));
    EXPECT_EQ(events.tapsCreated(), 1u);

    trigger.reset();
    EXPECT_TRUE(events.heldCombinations().empty()) << "given up with the trigger";
}

TEST_F(TriggerTest, ARefusedCombinationIsLoggedAndTheTapStillListens) {
    events.setRefusesCombinations(true);
    auto trigger = make(commandShiftSpace);
    trigger->start();
    EXPECT_TRUE(trigger->isListening());
    // The refusal follows the line for the raised tap and doesn't undo it. Events that still reach
    // the tap go on toggling, as the press below shows.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"триггер поднят: ⌘ ⇧ Space",
                                                   "триггер: сочетание не досталось приложению (его держит другая "
                                                   "программа или рабочий стол не выдал) — ⌘ ⇧ Space"}));
    events.emit(key(49, EventFlags::command | EventFlags::shift));
    queue.runUntilIdle();
    EXPECT_EQ(toggles, 1);
}

TEST_F(TriggerTest, StartWithoutTrustOrTapLeavesNoTapAndALaterStartListens) {
    accessibility.trusted = false;
    auto trigger = make(mouseFive);
    trigger->start();
    EXPECT_FALSE(trigger->isListening());
    // Access is looked at before a tap is asked for, so a failed start() leaves nothing to clean
    // up and can simply be called again.
    EXPECT_EQ(events.tapsCreated(), 0u);
    EXPECT_EQ(log.lines.back(), "триггер не поднят: нет «Универсального доступа»");

    accessibility.trusted = true;
    events.setRefusesTaps(true);
    trigger->start();
    EXPECT_FALSE(trigger->isListening());
    EXPECT_EQ(log.lines.back(), "триггер: перехват не создался");

    events.setRefusesTaps(false);
    trigger->start();
    EXPECT_TRUE(trigger->isListening());
    events.emit(mouse(EventType::otherMouseDown, 4));
    queue.runUntilIdle();
    EXPECT_EQ(presses, 1);
}

TEST_F(TriggerTest, RetriesLogTheTriggersStateOnceAndAgainOnlyWhenItChanges) {
    accessibility.trusted = false;
    auto trigger = make(mouseFive);
    // The shell's re-arm: once a second the current choice, then start(), while no tap is up.
    auto retry = [&](int times, const TriggerOption& option) {
        for (int i = 0; i < times; ++i) {
            trigger->apply(option);
            trigger->start();
        }
    };
    // The 14 rounds and one extra apply() give five lines. Three rounds without access log once;
    // five with the tap refused log once more, as the reason changed. Switching to the key logs
    // the choice and the refusal again, then its other four rounds are silent. The last round logs
    // the raised tap, and applying the same choice afterwards adds nothing.
    retry(3, mouseFive);
    accessibility.trusted = true;
    events.setRefusesTaps(true);
    retry(5, mouseFive);
    retry(5, commandShiftSpace);
    events.setRefusesTaps(false);
    retry(1, commandShiftSpace);
    trigger->apply(commandShiftSpace);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "триггер не поднят: нет «Универсального доступа»",
                             "триггер: перехват не создался",
                             "триггер: ⌘ ⇧ Space",
                             "триггер: перехват не создался",
                             "триггер поднят: ⌘ ⇧ Space",
                         }));
}

TEST_F(TriggerTest, TapDisabledBySystemIsEnabledAgain) {
    auto trigger = make(mouseFive);
    trigger->start();
    for (auto notice : {EventType::tapDisabledByTimeout, EventType::tapDisabledByUserInput}) {
        log.lines.clear();
        // The queue isn't run before the log is read: the tap is enabled again while the notice is
        // being handled. The press that follows proves that it delivers, one for each kind of
        // notice.
        events.disableTaps(notice);
        EXPECT_EQ(log.lines, (std::vector<std::string>{"триггер: перехват был отключён системой, включила обратно"}));
        events.emit(mouse(EventType::otherMouseDown, 4));
        queue.runUntilIdle();
    }
    EXPECT_EQ(presses, 2) << "the re-enabled tap delivers";
}

TEST_F(TriggerTest, CallbacksQueuedBeforeTheTriggerWentAwayAreDropped) {
    auto trigger = make(mouseFive);
    trigger->start();
    events.emit(mouse(EventType::otherMouseDown, 4));
    // The press is already queued here, so the work left on the queue must cope with its trigger
    // being destroyed.
    trigger.reset();
    queue.runUntilIdle();
    EXPECT_EQ(presses, 0);
    EXPECT_EQ(events.liveTaps(), 0u);
}

TEST_F(TriggerTest, StartsFromTheStoredChoice) {
    testsupport::ParlixHome home;
    home.writeSettings(R"({"trigger_type": "key", "hotkey_code": 2, "hotkey_modifiers": ["shift", "cmd"]})");
    Trigger trigger(
        {events, accessibility, queue}, log.sink(), [] {}, [] {}, [this] { ++toggles; },
        home.settings.currentTrigger());
    // The file lists shift before cmd, yet the label puts ⌘ first: its order doesn't follow the
    // stored one.
    EXPECT_EQ(trigger.option().label, "⌘ ⇧ D");
    trigger.start();
    events.emit(key(2, EventFlags::command | EventFlags::shift));
    queue.runUntilIdle();
    EXPECT_EQ(toggles, 1);
}
