/*
 * Checks the translation of X key codes and buttons into the stored key codes, button numbers,
 * modifier flags and event types, without an X server. Two tests call the free mapping functions
 * in both directions, while the others feed presses and releases to a translator over a small
 * fixed keymap. The translator keeps state between calls, so the order of presses and releases
 * within a test decides the flags and repeat marks expected later.
 */
#include "platform/input/X11EventTranslator.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <map>

using namespace platform::input;
using namespace platform::input::x11;

namespace {

// X key codes of a common PC keymap.
constexpr unsigned shiftL = 50, controlL = 37, altL = 64, superL = 133, space = 65, keyD = 40, capsLock = 66;

// The map is static, so the lambda needs no capture and stays valid after this function returns. A
// code outside the map yields 0, X's value for no symbol.
X11EventTranslator makeTranslator() {
    static const std::map<unsigned, KeySym> keymap{{shiftL, XK_Shift_L},    {controlL, XK_Control_L}, {altL, XK_Alt_L},
                                                   {superL, XK_Super_L},    {space, XK_space},        {keyD, XK_d},
                                                   {capsLock, XK_Caps_Lock}};
    return X11EventTranslator([](unsigned code) {
        auto found = keymap.find(code);
        return found == keymap.end() ? KeySym{0} : found->second;
    });
}

} // namespace

TEST(X11KeyMapTest, KeySymsMapToTheStoredKeyCodes) {
    // Several symbols may share one code: Tab and ISO_Left_Tab both give 48, KP_7 and KP_Home both
    // give 89. Return and KP_Enter stay apart as 36 and 76.
    const std::pair<KeySym, std::int64_t> rows[] = {
        {XK_space, 49},
        {XK_d, 2},
        {XK_v, 9},
        {XK_Return, 36},
        {XK_KP_Enter, 76},
        {XK_Tab, 48},
        {XK_ISO_Left_Tab, 48},
        {XK_Escape, 53},
        {XK_a, 0},
        {XK_0, 29},
        {XK_KP_7, 89},
        {XK_KP_Home, 89},
        {XK_F1, 122},
        {XK_Cyrillic_ve, unknownKeyCode},
    };
    for (auto [symbol, code] : rows)
        EXPECT_EQ(keyCodeForKeySym(symbol), code) << symbol;
    EXPECT_EQ(modifierFlagForKeySym(XK_Super_R), EventFlags::command);
    EXPECT_EQ(modifierFlagForKeySym(XK_Meta_L), EventFlags::alternate);
    EXPECT_EQ(modifierFlagForKeySym(XK_Caps_Lock), 0u);
}

TEST(X11EventTranslatorTest, KeysCarryTheHeldModifiersAndRepeatsAreMarked) {
    auto translator = makeTranslator();
    EXPECT_FALSE(translator.keyPress(superL, false).has_value()) << "modifier keys make no event";
    EXPECT_FALSE(translator.keyPress(shiftL, false).has_value());
    auto press = translator.keyPress(space, false);
    ASSERT_TRUE(press.has_value());
    EXPECT_EQ(press->type, EventType::keyDown);
    EXPECT_EQ(press->keyCode, 49);
    EXPECT_EQ(press->flags, EventFlags::command | EventFlags::shift);
    EXPECT_EQ(press->autorepeat, 0);

    // The server's repeat argument is false here, so the mark can come only from the translator
    // remembering that space is down.
    EXPECT_EQ(translator.keyPress(space, false)->autorepeat, 1) << "pressed again while held";
    // Without this release the next press would count as a repeat anyway, and the server's mark
    // would go untested.
    translator.keyRelease(space);
    EXPECT_EQ(translator.keyPress(space, true)->autorepeat, 1) << "marked by the server";
    translator.keyRelease(space);
    // Shift goes up but Super stays down, so the D press below must carry command alone.
    translator.keyRelease(shiftL);
    translator.keyPress(capsLock, false);
    auto d = translator.keyPress(keyD, false);
    EXPECT_EQ(d->keyCode, 2);
    EXPECT_EQ(d->flags, EventFlags::command) << "Caps Lock adds no flag";
    EXPECT_EQ(d->autorepeat, 0);
}

TEST(X11EventTranslatorTest, ModifiersHeldAtTheStartCount) {
    auto translator = makeTranslator();
    translator.noteHeld(controlL);
    translator.noteHeld(altL);
    EXPECT_EQ(translator.keyPress(space, false)->flags, EventFlags::control | EventFlags::alternate);
}

TEST(X11EventTranslatorTest, ButtonsMapToTheirNumbersAndKinds) {
    auto translator = makeTranslator();
    // An empty `down` or `up` means that this half of the click yields no event, as with the
    // release of the left and right buttons.
    struct Row {
        unsigned xButton;
        std::optional<EventType> down;
        std::optional<EventType> up;
        std::int64_t number;
    };
    const Row rows[] = {
        {1, EventType::leftMouseDown, std::nullopt, 0},
        {3, EventType::rightMouseDown, std::nullopt, 1},
        {2, EventType::otherMouseDown, EventType::otherMouseUp, 2},
        {8, EventType::otherMouseDown, EventType::otherMouseUp, 3},
        {9, EventType::otherMouseDown, EventType::otherMouseUp, 4},
        {4, std::nullopt, std::nullopt, 0},
        {7, std::nullopt, std::nullopt, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.xButton);
        auto down = translator.buttonPress(row.xButton);
        auto up = translator.buttonRelease(row.xButton);
        // These must stop the test on a mismatch, because the row's optionals are dereferenced
        // below on the strength of the translator's result alone.
        ASSERT_EQ(down.has_value(), row.down.has_value());
        ASSERT_EQ(up.has_value(), row.up.has_value());
        if (down) {
            EXPECT_EQ(down->type, *row.down);
            EXPECT_EQ(down->buttonNumber, row.number);
        }
        if (up) {
            EXPECT_EQ(up->type, *row.up);
            EXPECT_EQ(up->buttonNumber, row.number);
        }
    }
}

TEST(X11KeyMapTest, StoredChoicesMapBackToTheKeysAndButtonsTheGrabTakes) {
    // Where symbols share a code, the way back picks one: 48 gives Tab, 89 gives KP_7.
    const std::pair<std::int64_t, std::optional<KeySym>> keys[] = {
        {2, XK_d}, {49, XK_space}, {48, XK_Tab}, {89, XK_KP_7}, {122, XK_F1}, {10, std::nullopt}, {-1, std::nullopt},
    };
    for (auto [code, symbol] : keys)
        EXPECT_EQ(keySymForKeyCode(code), symbol) << code;
    // From number 3 up the X button is five higher, skipping 4 to 7: 3 gives 8 and 250 gives 255.
    // An X button number fits in one byte, so 251 has none.
    const std::pair<std::int64_t, std::optional<unsigned>> buttons[] = {
        {0, 1u}, {1, 3u}, {2, 2u}, {3, 8u}, {4, 9u}, {250, 255u}, {251, std::nullopt}, {-1, std::nullopt},
    };
    for (auto [number, xButton] : buttons) {
        EXPECT_EQ(xButtonForButtonNumber(number), xButton) << number;
        if (xButton) {
            EXPECT_EQ(buttonNumberForXButton(*xButton), number) << "round trip of " << number;
        }
    }
}
