// The XKB backend on a private X display: the layout groups the session's keymap sets are the
// keyboard sources, and selecting one locks its group.
#include "platform/inputsources/XkbInputSources.hpp"

#include "tests/support/ProcessHome.hpp"
#include "tests/support/TestProgram.hpp"
#include "tests/support/XvfbDisplay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace platform::inputsources;

namespace {

constexpr const char* setxkbmap = "/usr/bin/setxkbmap";
constexpr double waitSeconds = 20; // a bound for a loaded machine, not a goal

std::vector<std::string> idsOf(const std::vector<InputSource>& sources) {
    std::vector<std::string> ids;
    for (const auto& source : sources)
        ids.push_back(source.id);
    return ids;
}

class XkbInputSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reasons to skip: no virtual display at all, or no tool to set a keymap.
        if (!display.running()) GTEST_SKIP() << display.error();
        if (!testsupport::TestProgram::installed(setxkbmap)) GTEST_SKIP() << "no setxkbmap";
    }
    // Sets the display's layout groups as a desktop session does at log-in.
    void useLayouts(const std::string& layouts) {
        testsupport::TestProgram tool(setxkbmap, {"-display", display.name(), "-layout", layouts});
        auto status = tool.waitForExit(waitSeconds);
        ASSERT_TRUE(status && *status == 0) << "setxkbmap -layout " << layouts;
    }
    // The current source once it is `id`; XKB reports a locked group a moment later.
    std::optional<InputSource> currentOnce(XkbInputSources& sources, const std::string& id) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
        auto current = sources.currentKeyboardInputSource();
        while ((!current || current->id != id) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            current = sources.currentKeyboardInputSource();
        }
        return current;
    }

    testsupport::ProcessHome home; // what the desktop libraries and helpers keep stays in it
    testsupport::XvfbDisplay display;
};

} // namespace

TEST_F(XkbInputSourcesTest, EachLayoutGroupIsAKeyboardSourceWithItsLanguage) {
    useLayouts("us,ru");
    XkbInputSources sources;
    auto enabled = sources.enabledInputSources();
    ASSERT_EQ(idsOf(enabled), (std::vector<std::string>{"xkb.layout.us", "xkb.layout.ru"}));
    EXPECT_EQ(enabled[0].languages, std::vector<std::string>{"en"});
    EXPECT_EQ(enabled[1].languages, std::vector<std::string>{"ru"});
    for (const auto& source : enabled) {
        SCOPED_TRACE(source.id);
        EXPECT_EQ(source.category, keyboardInputSourceCategory);
        EXPECT_TRUE(source.isSelectCapable && source.isEnabled);
        EXPECT_TRUE(source.localizedName && !source.localizedName->empty()) << "the group's name";
    }
    auto current = sources.currentKeyboardInputSource();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, "xkb.layout.us") << "the first group at the start";
}

TEST_F(XkbInputSourcesTest, SelectingASourceLocksItsGroup) {
    useLayouts("us,ru");
    XkbInputSources sources;
    ASSERT_TRUE(sources.select("xkb.layout.ru"));
    auto current = currentOnce(sources, "xkb.layout.ru");
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, "xkb.layout.ru");
    EXPECT_FALSE(sources.select("xkb.layout.de")) << "a layout the keymap does not have";
    ASSERT_TRUE(sources.select("xkb.layout.us"));
    auto back = currentOnce(sources, "xkb.layout.us");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, "xkb.layout.us");
}
