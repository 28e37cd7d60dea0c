/*
 * Runs PortalShortcutInputEvents against a fake desktop portal on a private session bus. An
 * enabled tap with a key combination gets a session and a shortcut called trigger, and the
 * portal's Activated and Deactivated signals for that pair come back as key events in seen.
 * Changing the combination, disabling the tap or destroying it closes the session. Answers and
 * signals are handled while the GLib loop is pumped, so the tests change something, pump until the
 * effect shows, and often pump a little longer to prove that nothing else follows.
 */
#include "platform/input/PortalShortcutInputEvents.hpp"
#include "platform/input/PortalTriggerDescription.hpp"

#include "tests/support/FakePortal.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/PrivateSessionBus.hpp"

#include <gtest/gtest.h>

namespace {

using platform::glib::VariantPtr;
namespace EventFlags = platform::input::EventFlags;
using platform::input::EventMask;
using platform::input::EventType;
using platform::input::InputCombination;
using platform::input::InputEvent;
using platform::input::maskBit;
using platform::input::PortalShortcutInputEvents;
using platform::input::portalTriggerDescription;
using testsupport::FakePortal;

constexpr const char* shortcuts = PortalShortcutInputEvents::interface;
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
// Expected on the bus as CTRL+SHIFT+d, and in events as key code 2 with these flags.
const InputCombination controlShiftD{.keyCode = 2, .flags = EventFlags::control | EventFlags::shift};

// A shortcut list (a(sa{sv})) with the shortcut `id` bound to the key the desktop describes so.
GVariant* shortcutList(const char* id, const char* description) {
    // The result is a floating reference, which the container it is put into takes over, so
    // callers neither keep nor release it.
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "trigger_description", g_variant_new_string(description));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(s@a{sv})", id, g_variant_builder_end(&properties));
    return g_variant_builder_end(&list);
}

// BindShortcuts' results listing the shortcut `id` as bound.
GVariant* boundResults(const char* id) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "shortcuts", shortcutList(id, "Ctrl+Shift+D"));
    return g_variant_builder_end(&results);
}

FakePortal::Signal shortcutSignal(const char* member, const std::string& session, const char* id) {
    // The arguments are session, shortcut id, time and options. The time goes through varargs, so
    // it has to be exactly 64 bits wide, and g_variant_ref_sink turns the floating value into a
    // reference that VariantPtr owns.
    return FakePortal::Signal{
        "/org/freedesktop/portal/desktop", shortcuts, member,
        VariantPtr(g_variant_ref_sink(g_variant_new("(ost@a{sv})", session.c_str(), id, guint64{1234},
                                                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0))))};
}

// Empty for a missing value. The string is copied out, so the variant may be a temporary; object
// paths such as session handles work as well as strings.
std::string text(const VariantPtr& value) { return value ? g_variant_get_string(value.get(), nullptr) : ""; }

// The order of the members matters: the bus must exist before the fake and the client connect to
// it, and events needs the portal. They are taken down in reverse. The constructor sets up a
// portal that accepts the binding, and a test can change that with bindWith.
class PortalShortcutTest : public ::testing::Test {
protected:
    PortalShortcutTest() {
        fake.setVersion(shortcuts, 1);
        fake.makeSessions(shortcuts);
        bindWith(0, "trigger");
    }

    // BindShortcuts answers `code` and lists `id` as bound.
    void bindWith(std::uint32_t code, const char* id) {
        // The answer is given when a call arrives, after this method has returned, so the handler
        // keeps its own copy of id. A later bindWith replaces the answer set by the constructor.
        fake.on(shortcuts, "BindShortcuts", [code, id = std::string(id)](const FakePortal::Call& call) {
            return FakePortal::respond(call, code, boundResults(id.c_str()));
        });
    }

    std::unique_ptr<platform::input::EventTap> tap(EventMask mask) {
        return events.createTap(mask, [this](const InputEvent& event) { seen.push_back(event); });
    }

    bool waitForBinds(std::size_t count) {
        // Counts the binds since the test began, so a second one is waited for with 2. It shows
        // that the call arrived, not that its answer was handled, which is why settle often
        // follows.
        return testsupport::pumpUntil([&] { return fake.callsOf(shortcuts, "BindShortcuts").size() >= count; }, 10);
    }
    void settle() {
        testsupport::pumpUntil([] { return false; }, 0.2);
    }

    // The client's bus name, taken from the first recorded call, so at least one call must have
    // arrived before this is used.
    std::string sender() const { return fake.calls().front().sender; }

    testsupport::PrivateSessionBus bus;
    FakePortal fake{bus.address()};
    platform::portal::Portal portal{FakePortal::clientConnection(bus.address())};
    PortalShortcutInputEvents events{portal};
    std::vector<InputEvent> seen;
};

TEST_F(PortalShortcutTest, TheCombinationIsBoundAsThePreferredTriggerInASessionOfItsOwn) {
    auto trigger = tap(maskBit(EventType::keyDown));
    trigger->setCombination(controlShiftD);
    settle();
    EXPECT_TRUE(fake.calls().empty()) << "a disabled tap binds nothing";
    trigger->setEnabled(true);
    ASSERT_TRUE(waitForBinds(1));

    auto create = fake.callsOf(shortcuts, "CreateSession").at(0);
    EXPECT_EQ(create.path, "/org/freedesktop/portal/desktop");
    EXPECT_FALSE(create.textOption("handle_token").empty());
    EXPECT_FALSE(create.textOption("session_handle_token").empty());

    auto bind = fake.callsOf(shortcuts, "BindShortcuts").at(0);
    EXPECT_EQ(text(bind.argument(0)), create.sessionPath());
    EXPECT_EQ(text(bind.argument(2)), "") << "no parent window";
    EXPECT_FALSE(bind.textOption("handle_token").empty());
    // The portal answers each request on an object named after its token, so two requests sharing
    // a token could be confused.
    EXPECT_NE(bind.textOption("handle_token"), create.textOption("handle_token"));
    auto list = bind.argument(1);
    ASSERT_TRUE(g_variant_is_of_type(list.get(), G_VARIANT_TYPE("a(sa{sv})")));
    ASSERT_EQ(g_variant_n_children(list.get()), 1u);
    const gchar* id = nullptr;
    GVariant* properties = nullptr;
    // The id is only borrowed from list, which must stay alive while it is used; properties comes
    // with a reference of its own, which held releases.
    g_variant_get_child(list.get(), 0, "(&s@a{sv})", &id, &properties);
    VariantPtr held(properties);
    EXPECT_STREQ(id, "trigger");
    // The request uses the portal's own spelling, while boundTrigger, checked further down,
    // returns the text from the answer, Ctrl+Shift+D.
    EXPECT_EQ(text(VariantPtr(g_variant_lookup_value(properties, "preferred_trigger", G_VARIANT_TYPE_STRING))),
              "CTRL+SHIFT+d");
    EXPECT_FALSE(text(VariantPtr(g_variant_lookup_value(properties, "description", G_VARIANT_TYPE_STRING))).empty());
    settle();
    EXPECT_TRUE(seen.empty()) << "a binding the desktop accepts gives no notice";
    EXPECT_EQ(events.boundTrigger(), "Ctrl+Shift+D") << "the desktop's own words for the key it bound";

    // The user picks another key in the desktop's settings.
    fake.emit(sender(), FakePortal::Signal{
                            "/org/freedesktop/portal/desktop", shortcuts, "ShortcutsChanged",
                            VariantPtr(g_variant_ref_sink(g_variant_new("(o@a(sa{sv}))", create.sessionPath().c_str(),
                                                                        shortcutList("trigger", "Alt+F9"))))});
    ASSERT_TRUE(testsupport::pumpUntil([&] { return events.boundTrigger() == "Alt+F9"; }, 10)) << events.boundTrigger();
}

TEST_F(PortalShortcutTest, ActivationsOfTheBoundShortcutArriveAsTheCombinationsKeyDownAndKeyUp) {
    struct Case {
        const char* name;
        EventMask mask;
        std::vector<EventType> expected;
        std::vector<std::int64_t> repeats;
    };
    // Press, press again before the release (a repeat), release.
    for (const auto& [name, mask, expected, repeats] :
         {Case{"toggle", maskBit(EventType::keyDown), {EventType::keyDown, EventType::keyDown}, {0, 1}},
          Case{"push-to-talk",
               maskBit(EventType::keyDown) | maskBit(EventType::keyUp),
               {EventType::keyDown, EventType::keyDown, EventType::keyUp},
               {0, 1, 0}}}) {
        SCOPED_TRACE(name);
        seen.clear();
        auto trigger = tap(mask);
        trigger->setCombination(controlShiftD);
        trigger->setEnabled(true);
        // Read before the loop is pumped again, so this tap's own bind is not in it and the wait
        // is for one more.
        auto binds = fake.callsOf(shortcuts, "BindShortcuts").size();
        ASSERT_TRUE(waitForBinds(binds + 1));
        settle();
        auto session = text(fake.callsOf(shortcuts, "BindShortcuts").back().argument(0));
        fake.emit(sender(), shortcutSignal("Deactivated", session, "trigger")); // a release without its press
        // Right session with the wrong id, then the right id with the wrong session: neither
        // counts.
        fake.emit(sender(), shortcutSignal("Activated", session, "other"));
        fake.emit(sender(), shortcutSignal("Activated", session + "x", "trigger"));
        // The first press gives autorepeat 0 and the second, with no release between them, 1. The
        // release gives keyUp only where the mask asks for it, so the toggle case sees two events
        // and push-to-talk three.
        fake.emit(sender(), shortcutSignal("Activated", session, "trigger"));
        fake.emit(sender(), shortcutSignal("Activated", session, "trigger"));
        fake.emit(sender(), shortcutSignal("Deactivated", session, "trigger"));
        // Signals from one sender arrive in order, so once the last expected event is in, the
        // three to be ignored have gone by; settle then leaves time for a surplus event to show.
        ASSERT_TRUE(testsupport::pumpUntil([&, count = expected.size()] { return seen.size() >= count; }, 10));
        settle();
        ASSERT_EQ(seen.size(), expected.size());
        for (std::size_t index = 0; index < seen.size(); ++index) {
            EXPECT_EQ(seen[index].type, expected[index]);
            EXPECT_EQ(seen[index].keyCode, 2);
            EXPECT_EQ(seen[index].flags, controlShiftD.flags);
            EXPECT_EQ(seen[index].autorepeat, repeats[index]);
        }
    }
}

TEST_F(PortalShortcutTest, ARefusedBindingGivesOneNoticeAndNoEvents) {
    struct Case {
        const char* name;
        std::uint32_t code;
        const char* listed;
    };
    // Response code 1 refuses outright. Code 0 means success, but the list lacks the id trigger,
    // so the combination is just as unbound.
    for (auto [name, code, listed] : {Case{"the user declined", 1, "trigger"}, Case{"another id bound", 0, "other"}}) {
        SCOPED_TRACE(name);
        seen.clear();
        bindWith(code, listed);
        auto trigger = tap(maskBit(EventType::keyDown));
        trigger->setCombination(controlShiftD);
        trigger->setEnabled(true);
        ASSERT_TRUE(testsupport::pumpUntil([&] { return !seen.empty(); }, 10));
        auto session = text(fake.callsOf(shortcuts, "BindShortcuts").back().argument(0));
        // Sent for the session that was refused; the size check below shows that it adds no event
        // to the notice.
        fake.emit(sender(), shortcutSignal("Activated", session, "trigger"));
        settle();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].type, EventType::combinationRefused);
        EXPECT_FALSE(fake.callsOf(sessionInterface, "Close").empty()) << "the useless session is closed";
    }
}

TEST_F(PortalShortcutTest, ANewCombinationIsBoundInANewSessionAndTheOldOneIsClosed) {
    auto trigger = tap(maskBit(EventType::keyDown));
    trigger->setCombination(controlShiftD);
    trigger->setEnabled(true);
    ASSERT_TRUE(waitForBinds(1));
    settle();
    auto first = text(fake.callsOf(shortcuts, "BindShortcuts").at(0).argument(0));

    // Changed while the tap is enabled, so the new bind follows without another setEnabled.
    trigger->setCombination(InputCombination{.keyCode = 49, .flags = EventFlags::command});
    ASSERT_TRUE(waitForBinds(2));
    auto second = fake.callsOf(shortcuts, "BindShortcuts").at(1);
    EXPECT_NE(text(second.argument(0)), first);
    auto list = second.argument(1);
    GVariant* properties = nullptr;
    g_variant_get_child(list.get(), 0, "(&s@a{sv})", nullptr, &properties);
    VariantPtr held(properties);
    EXPECT_EQ(text(VariantPtr(g_variant_lookup_value(properties, "preferred_trigger", G_VARIANT_TYPE_STRING))),
              "LOGO+space");
    // Closing the old session is a call of its own and may arrive after the second bind.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !fake.callsOf(sessionInterface, "Close").empty(); }, 10));
    EXPECT_EQ(fake.callsOf(sessionInterface, "Close").at(0).path, first);

    // The old session's activations no longer count.
    fake.emit(sender(), shortcutSignal("Activated", first, "trigger"));
    settle();
    EXPECT_TRUE(seen.empty());

    // A mouse button is not offered by the portal: nothing is bound, the last session ends.
    EXPECT_FALSE(events.offersMouseButtons());
    trigger->setCombination(InputCombination{.isMouse = true, .button = 3});
    ASSERT_TRUE(testsupport::pumpUntil([&] { return fake.callsOf(sessionInterface, "Close").size() == 2; }, 10));
    EXPECT_EQ(fake.callsOf(sessionInterface, "Close").at(1).path, text(second.argument(0)));
    // Still two: the mouse button opened no third session.
    EXPECT_EQ(fake.callsOf(shortcuts, "CreateSession").size(), 2u);
}

TEST_F(PortalShortcutTest, DisablingOrDestroyingTheTapEndsItsSession) {
    auto trigger = tap(maskBit(EventType::keyDown));
    trigger->setCombination(controlShiftD);
    trigger->setEnabled(true);
    ASSERT_TRUE(waitForBinds(1));
    // boundTrigger is filled from the bind's answer, so waiting for the call alone could be too
    // early.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !events.boundTrigger().empty(); }, 10));
    trigger->setEnabled(false);
    // Cleared at once by setEnabled, before the loop runs again; the Close call is waited for
    // separately.
    EXPECT_EQ(events.boundTrigger(), "") << "nothing is bound any more";
    ASSERT_TRUE(testsupport::pumpUntil([&] { return fake.callsOf(sessionInterface, "Close").size() == 1; }, 10));
    // The tap keeps its combination while disabled, so enabling it is enough to bind again.
    trigger->setEnabled(true);
    ASSERT_TRUE(waitForBinds(2));
    settle();
    trigger.reset();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return fake.callsOf(sessionInterface, "Close").size() == 2; }, 10));
}

TEST_F(PortalShortcutTest, ASessionThePortalEndsIsNoticedOnceAndItsActivationsIgnored) {
    auto trigger = tap(maskBit(EventType::keyDown));
    trigger->setCombination(controlShiftD);
    trigger->setEnabled(true);
    ASSERT_TRUE(waitForBinds(1));
    settle();
    auto session = text(fake.callsOf(shortcuts, "BindShortcuts").at(0).argument(0));
    // Closed is emitted on the session's own object path, not the portal's. The activation sent
    // right after it must give no key event, which leaves the single notice.
    fake.emit(sender(), FakePortal::Signal{session, sessionInterface, "Closed",
                                           VariantPtr(g_variant_ref_sink(g_variant_new_tuple(nullptr, 0)))});
    fake.emit(sender(), shortcutSignal("Activated", session, "trigger"));
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !seen.empty(); }, 10));
    settle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, EventType::combinationRefused);
}

TEST_F(PortalShortcutTest, TheBackendIsAvailableWhereThePortalHasTheInterface) {
    EXPECT_TRUE(PortalShortcutInputEvents::isAvailable(portal));
    // A null result is how this backend answers that it has no global monitor to give.
    EXPECT_EQ(events.addGlobalMonitor(maskBit(EventType::keyDown), [](const InputEvent&) {}), nullptr);
    testsupport::PrivateSessionBus empty;
    platform::portal::Portal nobody{FakePortal::clientConnection(empty.address())};
    EXPECT_FALSE(PortalShortcutInputEvents::isAvailable(nobody));
}

TEST(PortalTriggerDescription, NamesTheModifiersAndTheKeysUnshiftedSymbol) {
    struct Case {
        InputCombination combination;
        std::optional<std::string> expected;
    };
    for (const auto& [combination, expected] : {
             // CTRL comes before SHIFT and ALT before LOGO. alphaShift is left out, so key code 96
             // with it is plain F5. A mouse button and the key codes -1 and 100000 have no
             // description, and the result is nullopt.
             Case{controlShiftD, "CTRL+SHIFT+d"},
             Case{{.keyCode = 49}, "space"},
             Case{{.keyCode = 36, .flags = EventFlags::command | EventFlags::alternate}, "ALT+LOGO+Return"},
             Case{{.keyCode = 96, .flags = EventFlags::alphaShift}, "F5"},
             Case{{.isMouse = true, .button = 3}, std::nullopt},
             Case{{.keyCode = -1}, std::nullopt},
             Case{{.keyCode = 100000}, std::nullopt},
         }) {
        EXPECT_EQ(portalTriggerDescription(combination), expected) << combination.keyCode;
    }
}

} // namespace
