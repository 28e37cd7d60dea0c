// The paste through the compositor's virtual keyboard, against a compositor of the test's own:
// a keymap in which the two keys mean Control and v, Ctrl+V as key and modifier requests, and
// no keyboard where the compositor has no manager or refuses one.
#include "platform/pasteboard/VirtualKeyboardKeyPoster.hpp"

#include "tests/support/FakeCompositor.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <thread>

namespace {

using platform::pasteboard::VirtualKeyboardKeyPoster;
using platform::pasteboard::WaylandDisplay;
using testsupport::FakeCompositor;

std::vector<std::string> requestsOnceSettled(const FakeCompositor& compositor, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (compositor.keyboardRequests().size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return compositor.keyboardRequests();
}

// The key sym the keymap gives the kernel's key `code` with no modifier held.
xkb_keysym_t symbolOf(xkb_keymap* keymap, std::uint32_t code) {
    const xkb_keysym_t* symbols = nullptr;
    int count = xkb_keymap_key_get_syms_by_level(keymap, code + 8, 0, 0, &symbols);
    return count == 1 ? symbols[0] : XKB_KEY_NoSymbol;
}

} // namespace

TEST(VirtualKeyboardKeyPosterTest, CtrlVGoesWithAKeymapOfItsOwn) {
    FakeCompositor compositor({});
    auto keys = VirtualKeyboardKeyPoster::create(WaylandDisplay::adopt(compositor.connect()));
    ASSERT_TRUE(keys);
    EXPECT_EQ(compositor.keymap(), VirtualKeyboardKeyPoster::keymap()) << "set before any key";

    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                       xkb_context_unref);
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_string(context.get(), compositor.keymap().c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                   XKB_KEYMAP_COMPILE_NO_FLAGS),
        xkb_keymap_unref);
    ASSERT_TRUE(keymap) << "the compositor must be able to compile it";
    EXPECT_EQ(symbolOf(keymap.get(), 29), XKB_KEY_Control_L);
    EXPECT_EQ(symbolOf(keymap.get(), 47), XKB_KEY_v);
    EXPECT_EQ(xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL), 2u) << "the modifier mask sent is 1 << 2";

    EXPECT_TRUE(keys->postPaste());
    const std::vector<std::string> ctrlV{"key 29 1", "modifiers 4 0 0 0", "key 47 1",
                                         "key 47 0", "key 29 0",          "modifiers 0 0 0 0"};
    EXPECT_EQ(requestsOnceSettled(compositor, ctrlV.size()), ctrlV);
}

TEST(VirtualKeyboardKeyPosterTest, NoKeyboardWhereTheCompositorHasNoneToGive) {
    struct Case {
        const char* name;
        FakeCompositor::Options options;
    };
    for (const auto& c : {Case{"no manager advertised", {.virtualKeyboard = false}},
                          Case{"the keyboard refused", {.refusesKeyboards = true}}}) {
        SCOPED_TRACE(c.name);
        FakeCompositor compositor(c.options);
        EXPECT_FALSE(VirtualKeyboardKeyPoster::create(WaylandDisplay::adopt(compositor.connect())));
    }
    EXPECT_FALSE(VirtualKeyboardKeyPoster::create(nullptr)) << "no compositor";
}
