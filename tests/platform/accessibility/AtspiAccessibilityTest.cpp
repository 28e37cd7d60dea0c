// The AT-SPI backend on a private X display and accessibility bus, with a GTK entry window of
// another process in front: the focused entry, its text and caret are read, and a password
// entry shows as a secure field. Where the focus is also comes from a window manager (played by
// the test: the root window's properties) and from this process's own GTK window.
#include "platform/accessibility/AtspiAccessibility.hpp"

#include "platform/core/Process.hpp"
#include "platform/ui/GtkRuntime.hpp"
#include "tests/support/AccessibilityBus.hpp"
#include "tests/support/EntryWindow.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/ProcessHome.hpp"
#include "tests/support/XvfbDisplay.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

using namespace platform::accessibility;
using testsupport::AccessibilityBus;
using testsupport::EntryWindow;

namespace {

constexpr double waitSeconds = 20; // a bound for a loaded machine, not a goal

// One home, display and accessibility bus for the whole suite: GLib and the AT-SPI client keep
// the first HOME and bus they see for the life of the process, so tests run in one process
// (not only one process a test, as ctest runs them) must share them.
struct Desktop {
    testsupport::ProcessHome home; // what the desktop libraries and helpers keep stays in it
    testsupport::XvfbDisplay display;
    std::unique_ptr<AccessibilityBus> bus;
};

class AtspiAccessibilityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop = new Desktop; }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    void SetUp() override {
        // The reasons to skip: no virtual display at all, or no accessibility bus launcher.
        if (!desktop->display.running()) GTEST_SKIP() << desktop->display.error();
        if (!AccessibilityBus::available()) GTEST_SKIP() << "no AT-SPI bus launcher";
        if (!desktop->bus) desktop->bus = std::make_unique<AccessibilityBus>();
    }
    // The focused element of `window` once the window has told the registry about it.
    std::unique_ptr<FocusedElement> focusedIn(EntryWindow& window, AtspiAccessibility& accessibility) {
        EXPECT_TRUE(window.waitUntilReady(waitSeconds)) << "the entry window did not come up";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
        auto focused = accessibility.focusedElement();
        while (!focused && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            focused = accessibility.focusedElement();
        }
        return focused;
    }

    static Desktop* desktop;
};

Desktop* AtspiAccessibilityTest::desktop = nullptr;

// What a window manager tells every client of the focus: the root window's _NET_ACTIVE_WINDOW,
// and the type and process of the windows it names. Windows it makes are never mapped. Takes
// the property away again when destroyed.
class WindowManagerStandIn {
public:
    WindowManagerStandIn() : link_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(link_)).data->root;
    }
    ~WindowManagerStandIn() {
        xcb_delete_property(link_, root_, atom("_NET_ACTIVE_WINDOW"));
        xcb_aux_sync();
        xcb_disconnect(link_);
    }
    WindowManagerStandIn(const WindowManagerStandIn&) = delete;
    WindowManagerStandIn& operator=(const WindowManagerStandIn&) = delete;

    // A window of process `pid`, of the desktop type when `desktop`.
    xcb_window_t window(long pid, bool desktop = false) {
        xcb_window_t made = xcb_generate_id(link_);
        xcb_create_window(link_, XCB_COPY_FROM_PARENT, made, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        set(made, "_NET_WM_PID", XCB_ATOM_CARDINAL, static_cast<std::uint32_t>(pid));
        if (desktop) set(made, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, atom("_NET_WM_WINDOW_TYPE_DESKTOP"));
        return made;
    }
    void activate(xcb_window_t window) {
        set(root_, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, window);
        xcb_aux_sync();
    }

private:
    xcb_atom_t atom(std::string_view name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(
                link_, xcb_intern_atom(link_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr),
            &std::free);
        return reply->atom;
    }
    void set(xcb_window_t window, std::string_view name, xcb_atom_t type, std::uint32_t value) {
        xcb_change_property(link_, XCB_PROP_MODE_REPLACE, window, atom(name), type, 32, 1, &value);
    }
    // Every request so far has reached the server.
    void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(link_, xcb_get_input_focus(link_), nullptr)); }

    xcb_connection_t* link_;
    xcb_window_t root_;
};

} // namespace

TEST_F(AtspiAccessibilityTest, TheFocusedEntrysTextAndCaretAreRead) {
    EntryWindow window({.text = "привет мир", .caret = 6});
    AtspiAccessibility accessibility;
    auto focused = focusedIn(window, accessibility);
    ASSERT_TRUE(focused) << "no focused element in the window in front";
    EXPECT_TRUE(accessibility.isProcessTrusted());
    EXPECT_EQ(focused->value(), "привет мир");
    EXPECT_EQ(focused->selectedTextRange(), (TextRange{6, 0})) << "the caret, in characters";
    EXPECT_EQ(focused->stringForRange({0, 6}), "привет");
    EXPECT_NE(focused->role(), Role::secureTextField);
    EXPECT_EQ(accessibility.frontApplicationName(), "test_entry_window") << "the program's name";
}

TEST_F(AtspiAccessibilityTest, APasswordEntryIsASecureField) {
    EntryWindow window({.text = "секрет", .hidden = true});
    AtspiAccessibility accessibility;
    auto focused = focusedIn(window, accessibility);
    ASSERT_TRUE(focused) << "no focused element in the window in front";
    EXPECT_EQ(focused->role(), Role::secureTextField);
}

TEST_F(AtspiAccessibilityTest, OnlyAnEditableFocusTakesText) {
    AtspiAccessibility accessibility;
    EXPECT_EQ(accessibility.textFocus(), TextFocus::unknown) << "nothing accessible in front";
    for (bool editable : {true, false}) {
        EntryWindow window({.text = "текст", .editable = editable});
        ASSERT_TRUE(focusedIn(window, accessibility)) << "no focused element in the window in front";
        EXPECT_EQ(accessibility.textFocus(), editable ? TextFocus::editable : TextFocus::elsewhere);
    }
}

TEST_F(AtspiAccessibilityTest, TextGoesInAtTheCaretInPlaceOfTheSelection) {
    EntryWindow window({.text = "привет мир", .caret = 6});
    AtspiAccessibility accessibility;
    auto focused = focusedIn(window, accessibility);
    ASSERT_TRUE(focused) << "no focused element in the window in front";
    ASSERT_TRUE(focused->insertText(" большой"));
    EXPECT_EQ(window.nextText(waitSeconds), "привет большой мир");
    EXPECT_EQ(focused->selectedTextRange(), (TextRange{14, 0})) << "the caret after the text put in";

    EntryWindow readOnly({.text = "только чтение", .editable = false});
    AtspiAccessibility other;
    auto fixed = focusedIn(readOnly, other);
    ASSERT_TRUE(fixed);
    EXPECT_FALSE(fixed->insertText("x") && readOnly.nextText(1).has_value()) << "a read-only entry keeps its text";
}

TEST_F(AtspiAccessibilityTest, TheWindowManagerTellsWhenNoWindowOrOneOfOursHasTheFocus) {
    EntryWindow front({.text = "текст"});
    AtspiAccessibility accessibility;
    ASSERT_TRUE(focusedIn(front, accessibility)) << "no focused element in the window in front";
    EXPECT_EQ(accessibility.textFocus(), TextFocus::editable) << "without a window manager AT-SPI alone tells";

    WindowManagerStandIn manager;
    const long self = platform::process::currentId();
    struct Case {
        const char* name;
        xcb_window_t active;
        TextFocus focus;
    };
    const Case cases[] = {
        {"no window active: the desktop clicked", XCB_NONE, TextFocus::noWindow},
        {"the desktop's own window", manager.window(self + 1, true), TextFocus::noWindow},
        {"a window of this process", manager.window(self), TextFocus::ownWindow},
        {"another application's window: AT-SPI tells what in it has the focus", manager.window(self + 1),
         TextFocus::editable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.activate(c.active);
        EXPECT_EQ(AtspiAccessibility().textFocus(), c.focus);
    }
}

TEST_F(AtspiAccessibilityTest, AFocusedWindowOfThisProcessIsNoPlaceToPaste) {
    EntryWindow front({.text = "текст"});
    AtspiAccessibility accessibility;
    ASSERT_TRUE(focusedIn(front, accessibility)) << "no focused element in the window in front";
    // GTK in this process, kept off the accessibility bus, with a window of its own taking the
    // focus. GTK reads the real environment, so it is set there, on the one thread that uses it.
    ::setenv("GDK_BACKEND", "x11", 1); // NOLINT(concurrency-mt-unsafe)
    ::setenv("NO_AT_BRIDGE", "1", 1);  // NOLINT(concurrency-mt-unsafe)
    ASSERT_NO_THROW(platform::ui::requireGtk());
    ::unsetenv("NO_AT_BRIDGE"); // NOLINT(concurrency-mt-unsafe): the entry windows started later speak AT-SPI
    GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show_all(own);
    gtk_window_present(GTK_WINDOW(own));
    EXPECT_TRUE(testsupport::pumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(own)); }, waitSeconds));
    EXPECT_EQ(accessibility.textFocus(), TextFocus::ownWindow);
    gtk_widget_destroy(own);
    EXPECT_NE(accessibility.textFocus(), TextFocus::ownWindow) << "once it is gone";
}
