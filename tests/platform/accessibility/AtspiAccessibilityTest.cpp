// The AT-SPI backend on a private X display and accessibility bus, with a GTK entry window of
// another process in front: the focused entry, its text and caret are read, and a password
// entry shows as a secure field.
#include "platform/accessibility/AtspiAccessibility.hpp"

#include "tests/support/AccessibilityBus.hpp"
#include "tests/support/EntryWindow.hpp"
#include "tests/support/ProcessHome.hpp"
#include "tests/support/XvfbDisplay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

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
