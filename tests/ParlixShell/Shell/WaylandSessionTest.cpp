// The application on a real Wayland compositor: weston's headless backend, GTK on its Wayland
// backend (no X display at all), the desktop portal played by a fake on a private session bus,
// and the session's ways chosen by DesktopWays as the program chooses them: the trigger through
// the global-shortcuts portal (no input devices are readable here), the paste through the
// remote-desktop portal's keyboard (weston has no virtual keyboard), the clipboard through GTK.
// The dictation's microphone, recognizer and focused field are the rig's. The headless
// compositor has no seat, and without a seat there is no clipboard: the dictation uses the
// rig's, except in the test that shows what GTK's does there. The status item is the real one,
// on a bus where no StatusNotifierItem host runs. The tests share the compositor, the bus and
// the portal (GTK opens one display per process); each starts its own application. No test
// may cost a GLib critical, but for the one GTK logs for every compositor without a seat.
#include "ParlixShell/Desktop/DesktopWays.hpp"
#include "ParlixShell/Services/AppIdentity.hpp"
#include "ParlixShell/Shell/Island.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/Process.hpp"
#include "platform/dispatch/GLibMainQueue.hpp"
#include "platform/input/PortalShortcutInputEvents.hpp"
#include "platform/pasteboard/RemoteDesktopKeyPoster.hpp"
#include "platform/ui/DesktopApplication.hpp"
#include "platform/ui/DesktopScreens.hpp"
#include "platform/ui/DesktopWebView.hpp"
#include "platform/ui/GtkRuntime.hpp"
#include "platform/ui/IndicatorStatusItem.hpp"
#include "platform/ui/SessionBusCommandService.hpp"
#include "tests/ParlixShell/DictationRig.hpp"
#include "tests/ParlixShell/GeometryPrinters.hpp"
#include "tests/support/BuildLocations.hpp"
#include "tests/support/FakePortal.hpp"
#include "tests/support/GLibCriticals.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/HeadlessWeston.hpp"
#include "tests/support/PrivateSessionBus.hpp"
#include "tests/support/ProcessHome.hpp"
#include "tests/support/TestProgram.hpp"
#include "tests/support/WebKitSession.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

using namespace parlix;
using platform::glib::VariantPtr;
using testsupport::FakePortal;

namespace {

constexpr double waitSeconds = 30; // every wait is bounded by this: a bound for a loaded machine, not a goal
constexpr const char* shortcuts = platform::input::PortalShortcutInputEvents::interface;
constexpr const char* remoteDesktop = platform::pasteboard::RemoteDesktopKeyPoster::interface;

GVariant* vardict(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [key, value] : entries)
        g_variant_builder_add(&builder, "{sv}", key, value);
    return g_variant_builder_end(&builder);
}

// The desktop's portal as the application meets it on KDE Plasma: the global shortcuts bind
// what they are asked, the remote desktop grants the keyboard and takes its keys.
void scriptPortal(FakePortal& portal) {
    portal.setVersion(shortcuts, 1);
    portal.makeSessions(shortcuts);
    portal.on(shortcuts, "BindShortcuts", [](const FakePortal::Call& call) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&list, "(s@a{sv})", "trigger",
                              vardict({{"trigger_description", g_variant_new_string("Meta+Shift+D")}}));
        return FakePortal::respond(call, 0, vardict({{"shortcuts", g_variant_builder_end(&list)}}));
    });
    portal.setVersion(remoteDesktop, 2);
    portal.makeSessions(remoteDesktop);
    portal.on(remoteDesktop, "SelectDevices",
              [](const FakePortal::Call& call) { return FakePortal::respond(call, 0); });
    portal.on(remoteDesktop, "Start", [](const FakePortal::Call& call) {
        return FakePortal::respond(
            call, 0,
            vardict({{"devices", g_variant_new_uint32(platform::pasteboard::RemoteDesktopKeyPoster::keyboardDevice)},
                     {"restore_token", g_variant_new_string("consent-1")}}));
    });
    portal.on(remoteDesktop, "NotifyKeyboardKeycode", [](const FakePortal::Call&) {
        FakePortal::Answer answer;
        answer.reply = VariantPtr(g_variant_ref_sink(g_variant_new("()")));
        return answer;
    });
}

// Sets or removes a variable of the process environment, which GTK, GLib and the program's
// children read there; done at the suite's set-up, while no other thread reads it.
void setVariable(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1); // NOLINT(concurrency-mt-unsafe): see above
    else
        ::unsetenv(name); // NOLINT(concurrency-mt-unsafe): see above
}

std::string text(const VariantPtr& value) { return value ? g_variant_get_string(value.get(), nullptr) : ""; }

// The size of the first view whose line holds `view`, from its "position: (x, y) -> (x, y)".
platform::ui::Size viewSize(const std::string& graph, const std::string& view) {
    auto at = graph.find(view);
    if (at == std::string::npos) return {};
    at = graph.find("position: (", at);
    if (at == std::string::npos) return {};
    double left = 0, top = 0, right = 0, bottom = 0;
    if (std::sscanf(graph.c_str() + at, "position: (%lf, %lf) -> (%lf, %lf)", &left, &top, &right, &bottom) != 4)
        return {};
    return {right - left, bottom - top};
}

class WaylandSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::HeadlessWeston::available()) return;
        // GTK's accessibility asks for the keyboard of a seat that this compositor lacks.
        testsupport::GLibCriticals::installed().ignore({"gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)'"});
        home = std::make_unique<testsupport::ProcessHome>();
        testsupport::useWebKitEnvironment(home->path());
        weston = std::make_unique<testsupport::HeadlessWeston>(home->path() / "runtime", "parlix-wayland-0",
                                                               home->path() / "weston.log");
        bus = std::make_unique<testsupport::PrivateSessionBus>();
        portal = std::make_unique<FakePortal>(bus->address());
        scriptPortal(*portal);
        // The session the program meets there: Wayland only, the private bus as its session bus.
        setVariable("GDK_BACKEND", "wayland");
        setVariable("WAYLAND_DISPLAY", weston->socket());
        setVariable("DISPLAY", std::nullopt);
        setVariable("DBUS_SESSION_BUS_ADDRESS", bus->address());
        platform::ui::requireGtk();
    }
    static void TearDownTestSuite() {
        portal.reset();
        bus.reset();
        weston.reset();
        home.reset();
    }

    void SetUp() override {
        if (!weston) GTEST_SKIP() << "weston is not installed (tools/bootstrap installs it)";
    }
    // Chooses the session's ways and starts the application on them, its page loaded. With
    // `gtkClipboard` the dictation uses the session's own clipboard, GTK's, instead of the rig's.
    void launch(bool gtkClipboard = false) {
        rig.home.settings.applyTrigger("⌘ ⇧ D"); // the portal binds keys only
        ways.emplace(DesktopWays::choose(
            {.mainQueue = mainQueue,
             .toggleCommand = testsupport::parlixProgram().string() + " --toggle",
             .files = platform::files::FileSystem::standard(),
             .inputDevices = rig.home.path() / "no-input-devices",
             .remoteDesktopToken = rig.home.supportFolder() / "remote-desktop-token",
             .log = [this](std::string_view line) { rig.journal->add("log: " + std::string(line)); }}));
        // The real application, web view, screens, main loop and session ways; the rig's
        // microphone, recognizer, focused field and clipboard.
        rig.applicationInUse = &application;
        rig.webViewsInUse = &webViews;
        rig.screensInUse = &screens;
        rig.mainQueueInUse = &mainQueue;
        rig.statusBarInUse = &statusBar;
        rig.eventsInUse = ways->input.events.get();
        rig.keysInUse = ways->keys.get();
        rig.layoutSources = ways->layouts.get();
        if (gtkClipboard) rig.pasteboardInUse = ways->pasteboard.get();
        rig.executable = testsupport::sourceTree() / "bin" / "parlix"; // the page: Resources/island.html
        application.setDelegate(rig.make());
        island().applicationDidFinishLaunching();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return island().isReady(); }, waitSeconds))
            << "the page did not load; the compositor says:\n"
            << weston->log();
    }
    void TearDown() override {
        rig.app.reset();
        ways.reset();
        if (weston) {
            EXPECT_EQ(testsupport::GLibCriticals::installed().take(), std::vector<std::string>{});
        }
    }

    Island& island() { return *rig.island; }
    // Runs the main loop and the rig's queues until `done` holds. The rig's queues stand in for
    // worker threads but run on this one, the main loop's: it holds the loop while they run, so
    // that their work which waits for the main queue (the draft recovery's) runs there at once.
    bool runUntil(const std::function<bool()>& done) {
        return testsupport::pumpUntil(
            [&] {
                g_main_context_acquire(nullptr);
                rig.drain();
                g_main_context_release(nullptr);
                return done();
            },
            waitSeconds);
    }
    bool recording() {
        return runUntil([&] {
            if (island().capture().phase() == CapturePhase::arming && rig.capture.lastSession())
                rig.capture.lastSession()->deliver(testsupport::speech(0.05));
            return island().capture().phase() == CapturePhase::recording;
        });
    }
    bool idle() {
        return runUntil([&] { return island().capture().phase() == CapturePhase::idle; });
    }
    // The trigger's binding, once the application has the portal's answer to it (an
    // activation before that would not count).
    const FakePortal::Call* binding() {
        auto* way = dynamic_cast<platform::input::PortalShortcutInputEvents*>(ways->input.events.get());
        if (!way || !runUntil([&] { return way->boundTrigger() == "Meta+Shift+D"; })) return nullptr;
        bound = portal->callsOf(shortcuts, "BindShortcuts").back();
        return &bound;
    }
    void shortcut(const char* member) {
        portal->emit(bound.sender,
                     {"/org/freedesktop/portal/desktop", shortcuts, member,
                      VariantPtr(g_variant_ref_sink(g_variant_new("(ost@a{sv})", text(bound.argument(0)).c_str(),
                                                                  "trigger", guint64{1}, vardict({}))))});
    }
    // One dictation through the portal's shortcut: each Activated (the key down, its
    // Deactivated the key up) toggles, the first starting the recording, the second ending it.
    void dictateWithTheShortcut() {
        ASSERT_TRUE(binding());
        shortcut("Activated");
        shortcut("Deactivated");
        ASSERT_TRUE(recording());
        rig.feed(testsupport::speech(1.0));
        shortcut("Activated");
        shortcut("Deactivated");
        ASSERT_TRUE(idle());
    }
    std::vector<std::string> linesStartingWith(const std::string& prefix) const {
        auto lines = rig.logLines();
        std::erase_if(lines, [&](const std::string& line) { return !line.starts_with(prefix); });
        return lines;
    }
    std::string clipboard() { return rig.pasteboard.string(platform::pasteboard::plainTextType).value_or(""); }

    static inline std::unique_ptr<testsupport::ProcessHome> home;
    static inline std::unique_ptr<testsupport::HeadlessWeston> weston;
    static inline std::unique_ptr<testsupport::PrivateSessionBus> bus;
    static inline std::unique_ptr<FakePortal> portal;

    platform::dispatch::GLibMainQueue mainQueue;
    platform::ui::DesktopApplication application;
    platform::ui::DesktopWebViewFactory webViews;
    platform::ui::DesktopScreens screens;
    platform::ui::IndicatorStatusBar statusBar;
    testsupport::DictationRig rig;
    std::optional<DesktopWays> ways;
    FakePortal::Call bound;
};

} // namespace

TEST_F(WaylandSessionTest, TheIslandMapsAndTheTriggerComesUpThroughThePortalLoggedOnce) {
    ASSERT_NO_FATAL_FAILURE(launch());
    // The compositor shows a toplevel window of this process, of the island's size.
    const std::string ours = "role xdg_toplevel, PID " + std::to_string(platform::process::currentId()) + ",";
    // A graph can come back empty (the debug client's exit may be seen before its output is
    // read); the one that showed the window is kept, as the pump asks once more at the end.
    std::string graph;
    bool shown = false;
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] { return shown = shown || (graph = weston->sceneGraph()).find(ours) != std::string::npos; }, waitSeconds))
        << graph;
    EXPECT_EQ(viewSize(graph, ours), island().panel()->frame().size()) << graph;

    // The trigger is the portal's shortcut, asked for as the chosen key.
    auto* bind = binding();
    ASSERT_TRUE(bind);
    auto list = bind->argument(1);
    GVariant* properties = nullptr;
    g_variant_get_child(list.get(), 0, "(&s@a{sv})", nullptr, &properties);
    VariantPtr held(properties);
    EXPECT_EQ(text(VariantPtr(g_variant_lookup_value(properties, "preferred_trigger", G_VARIANT_TYPE_STRING))),
              "SHIFT+LOGO+d");

    // A few seconds of ticks and re-arms later, each way is still named once.
    testsupport::pumpUntil([] { return false; }, 2.5);
    const std::string command = testsupport::parlixProgram().string() + " --toggle";
    EXPECT_EQ(linesStartingWith("триггер"),
              (std::vector<std::string>{"триггер: портал глобальных сочетаний клавиш рабочего стола; команда «" +
                                            command + "» тоже работает",
                                        "триггер поднят: ⌘ ⇧ D"}));
    EXPECT_EQ(linesStartingWith("вставка: Ctrl+V"),
              std::vector<std::string>{"вставка: Ctrl+V — клавиатура портала удалённого доступа"});
    EXPECT_EQ(linesStartingWith("буфер обмена"), std::vector<std::string>{"буфер обмена: GTK"});
    EXPECT_EQ(portal->callsOf(shortcuts, "BindShortcuts").size(), 1u) << "bound once";

    // The settings offer keys alone: the portal takes no mouse button.
    auto rows = rig.parts().sheet().tree();
    auto trigger = std::ranges::find_if(rows, [](const platform::Json& row) { return row.at("key") == "trigger"; });
    ASSERT_NE(trigger, rows.end());
    EXPECT_EQ(trigger->at("valueLabel"), "Super+Shift+D · keys only: the desktop's shortcuts take no mouse buttons");

    // GTK's clipboard on a compositor without a seat: refused, not a crash.
    auto& gtkClipboard = *ways->pasteboard;
    gtkClipboard.clearContents();
    EXPECT_FALSE(gtkClipboard.setString("x", platform::pasteboard::plainTextType));
    EXPECT_EQ(gtkClipboard.string(platform::pasteboard::plainTextType), std::nullopt);
}

TEST_F(WaylandSessionTest, TheShortcutDictatesAndTheTextIsPastedWithTheRemoteDesktopKeyboard) {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(runUntil([&] { return !portal->callsOf(remoteDesktop, "Start").empty(); }))
        << "the keyboard is asked for at start";
    const auto keyboardSession = text(portal->callsOf(remoteDesktop, "Start").back().argument(0));
    const auto pastesBefore = portal->callsOf(remoteDesktop, "NotifyKeyboardKeycode").size();
    rig.pasteboard.clearContents();
    rig.pasteboard.setString("what the user copied", platform::pasteboard::plainTextType);
    rig.answers.push_back(std::string("hello from wayland"));

    ASSERT_NO_FATAL_FAILURE(dictateWithTheShortcut());

    ASSERT_TRUE(
        runUntil([&] { return portal->callsOf(remoteDesktop, "NotifyKeyboardKeycode").size() >= pastesBefore + 4; }));
    std::vector<std::pair<std::int32_t, std::uint32_t>> keys;
    for (const auto& call : portal->callsOf(remoteDesktop, "NotifyKeyboardKeycode")) {
        EXPECT_EQ(text(call.argument(0)), keyboardSession);
        keys.emplace_back(g_variant_get_int32(call.argument(2).get()), g_variant_get_uint32(call.argument(3).get()));
    }
    keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(pastesBefore));
    EXPECT_EQ(keys, (std::vector<std::pair<std::int32_t, std::uint32_t>>{{29, 1}, {47, 1}, {47, 0}, {29, 0}}))
        << "Ctrl+V as the kernel's key codes";
    EXPECT_EQ(clipboard(), "hello from wayland") << "no left context: neither a space nor a capital";
    auto records = rig.home.history.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, HistoryRecord::Status::saved);

    // Five seconds later the clipboard holds what the user had copied.
    EXPECT_TRUE(runUntil([&] { return clipboard() == "what the user copied"; })) << clipboard();
}

TEST_F(WaylandSessionTest, TheProgramsToggleCommandStartsAndStopsARecording) {
    ASSERT_NO_FATAL_FAILURE(launch());
    platform::ui::SessionBusCommandService commands(
        {.identifier = appIdentifier}, [this](platform::ui::RemoteCommand c) { return island().perform(c); });
    ASSERT_TRUE(runUntil([&] { return commands.ownsName(); }));
    auto started = [&](std::vector<std::string> arguments) {
        testsupport::TestProgram program(testsupport::parlixProgram(), std::move(arguments),
                                         {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
        std::optional<int> status;
        EXPECT_TRUE(runUntil([&] { return (status = program.waitForExit(0)).has_value(); }));
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    ASSERT_EQ(started({"--toggle"}), 0);
    EXPECT_TRUE(recording());
    rig.feed(testsupport::speech(0.5));
    ASSERT_EQ(started({"--toggle"}), 0);
    EXPECT_TRUE(idle());
    // A second start of the program runs no second island: it tells this one and ends.
    ASSERT_EQ(started({}), 0);
    EXPECT_EQ(linesStartingWith("команда"),
              (std::vector<std::string>{"команда: --toggle", "команда: --toggle",
                                        "команда: повторный запуск — второй экземпляр не нужен, работаю дальше"}));
}

TEST_F(WaylandSessionTest, WithGtksClipboardOnACompositorWithoutASeatNothingIsPasted) {
    ASSERT_NO_FATAL_FAILURE(launch(true));
    const auto pastesBefore = portal->callsOf(remoteDesktop, "NotifyKeyboardKeycode").size();
    rig.answers.push_back(std::string("hello from wayland"));
    ASSERT_NO_FATAL_FAILURE(dictateWithTheShortcut());
    ASSERT_TRUE(runUntil([&] { return !rig.home.history.records().empty(); }));
    EXPECT_EQ(rig.home.history.records()[0].status, HistoryRecord::Status::pending);
    EXPECT_EQ(linesStartingWith("буфер обмена не принял"),
              std::vector<std::string>{"буфер обмена не принял текст — он только в истории (18 знаков)"});
    EXPECT_EQ(portal->callsOf(remoteDesktop, "NotifyKeyboardKeycode").size(), pastesBefore)
        << "no Ctrl+V of whatever the clipboard held";
}
