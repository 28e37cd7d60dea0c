// The clipboard and the paste shortcut on a private X display, with another application in
// front: a text put on the clipboard is pasted into its entry, and the clipboard it held
// before is read back and restored.
#include "platform/pasteboard/GtkPasteboard.hpp"
#include "platform/pasteboard/XTestKeyPoster.hpp"

#include "platform/ui/GtkRuntime.hpp"
#include "tests/support/EntryWindow.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/ProcessHome.hpp"
#include "tests/support/XvfbDisplay.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace platform::pasteboard;
using testsupport::EntryWindow;
using testsupport::pumpUntil;

namespace {

constexpr double waitSeconds = 20; // a bound for a loaded machine, not a goal

class GtkPasteboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The one reason to skip: this machine cannot run a virtual display at all.
        if (!display.running()) GTEST_SKIP() << display.error();
        // GTK reads these from the real environment; no accessibility bus is needed here.
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ASSERT_NO_THROW(platform::ui::requireGtk());
        pasteboard = std::make_unique<GtkPasteboard>();
    }
    // The front window, ready for keys.
    std::unique_ptr<EntryWindow> front(std::optional<std::string> clipboard = std::nullopt) {
        auto window = std::make_unique<EntryWindow>(EntryWindow::Options{.clipboard = std::move(clipboard)});
        EXPECT_TRUE(window->waitUntilReady(waitSeconds)) << "the entry window did not come up";
        return window;
    }
    // Puts `text` on the clipboard as ours and pastes it; the entry's text once it shows `wanted`.
    std::string paste(EntryWindow& window, const std::string& text, const std::string& wanted) {
        pasteboard->clearContents();
        EXPECT_TRUE(pasteboard->setString(text, plainTextType));
        EXPECT_TRUE(keys.postPaste());
        std::string shown;
        // The entry asks this process for the text: the main loop must run meanwhile.
        pumpUntil(
            [&] {
                while (auto next = window.nextText(0))
                    shown = *next;
                return shown == wanted;
            },
            waitSeconds);
        return shown;
    }

    testsupport::ProcessHome home; // what the desktop libraries and helpers keep stays in it
    testsupport::XvfbDisplay display;
    std::unique_ptr<GtkPasteboard> pasteboard;
    XTestKeyPoster keys;
};

} // namespace

TEST_F(GtkPasteboardTest, APasteReachesTheEntryInFront) {
    auto window = front();
    EXPECT_EQ(paste(*window, "вставка из буфера", "вставка из буфера"), "вставка из буфера");
    EXPECT_EQ(pasteboard->string(plainTextType), "вставка из буфера");
}

TEST_F(GtkPasteboardTest, AnotherApplicationsClipboardIsReadAndRestoredAfterAPaste) {
    auto window = front("раньше");
    // What the other application holds, read as the insertion keeps it before it pastes.
    std::optional<std::string> saved;
    ASSERT_TRUE(pumpUntil(
        [&] {
            saved = pasteboard->string(plainTextType);
            return saved == "раньше";
        },
        waitSeconds))
        << "read: " << saved.value_or("nothing");
    auto before = pasteboard->changeCount();

    EXPECT_EQ(paste(*window, "новое", "новое"), "новое");
    EXPECT_GT(pasteboard->changeCount(), before);
    // Restored: what the next paste of any application gets is the earlier text again.
    EXPECT_EQ(paste(*window, *saved, "новоераньше"), "новоераньше");
}
