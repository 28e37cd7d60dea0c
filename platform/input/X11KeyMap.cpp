/*
 * Translates between X key symbols or X button numbers and the program's own key codes, modifier
 * flags and button numbers. Two constant tables drive the key lookups, and both are scanned from
 * the top with the first match winning, so the order of entries is part of the result. Buttons
 * need no table: the first three are mapped by hand and the side buttons by a fixed offset of 5.
 * The functions keep no state and don't depend on one another, but the two key code lookups and
 * the two button conversions must stay inverse to each other.
 */
#include "platform/input/X11KeyMap.hpp"

#include <X11/keysym.h>

#include <array>
#include <utility>

namespace platform::input::x11 {
namespace {

// One symbol and the key code it reads as. Several symbols may share a code, but a symbol must
// appear once, or its later entry would never be found.
struct KeyEntry {
    std::int64_t keyCode;
    KeySym keySym;
};

// Virtual key codes are positions on the keyboard; the symbols are those of a US layout.
// Keypad keys are listed with their digit symbol first and their Num Lock-off symbol after,
// so either reading finds the key.
constexpr std::array keyTable{
    KeyEntry{0, XK_a},
    KeyEntry{1, XK_s},
    KeyEntry{2, XK_d},
    KeyEntry{3, XK_f},
    KeyEntry{4, XK_h},
    KeyEntry{5, XK_g},
    KeyEntry{6, XK_z},
    KeyEntry{7, XK_x},
    KeyEntry{8, XK_c},
    KeyEntry{9, XK_v},
    KeyEntry{11, XK_b},
    KeyEntry{12, XK_q},
    KeyEntry{13, XK_w},
    KeyEntry{14, XK_e},
    KeyEntry{15, XK_r},
    KeyEntry{16, XK_y},
    KeyEntry{17, XK_t},
    KeyEntry{18, XK_1},
    KeyEntry{19, XK_2},
    KeyEntry{20, XK_3},
    KeyEntry{21, XK_4},
    KeyEntry{22, XK_6},
    KeyEntry{23, XK_5},
    KeyEntry{24, XK_equal},
    KeyEntry{25, XK_9},
    KeyEntry{26, XK_7},
    KeyEntry{27, XK_minus},
    KeyEntry{28, XK_8},
    KeyEntry{29, XK_0},
    KeyEntry{30, XK_bracketright},
    KeyEntry{31, XK_o},
    KeyEntry{32, XK_u},
    KeyEntry{33, XK_bracketleft},
    KeyEntry{34, XK_i},
    KeyEntry{35, XK_p},
    KeyEntry{36, XK_Return},
    KeyEntry{37, XK_l},
    KeyEntry{38, XK_j},
    KeyEntry{39, XK_apostrophe},
    KeyEntry{40, XK_k},
    KeyEntry{41, XK_semicolon},
    KeyEntry{42, XK_backslash},
    KeyEntry{43, XK_comma},
    KeyEntry{44, XK_slash},
    KeyEntry{45, XK_n},
    KeyEntry{46, XK_m},
    KeyEntry{47, XK_period},
    KeyEntry{48, XK_Tab},
    KeyEntry{48, XK_ISO_Left_Tab},
    KeyEntry{49, XK_space},
    KeyEntry{50, XK_grave},
    KeyEntry{51, XK_BackSpace},
    KeyEntry{53, XK_Escape},
    KeyEntry{65, XK_KP_Decimal},
    KeyEntry{65, XK_KP_Delete},
    KeyEntry{67, XK_KP_Multiply},
    KeyEntry{69, XK_KP_Add},
    KeyEntry{75, XK_KP_Divide},
    KeyEntry{76, XK_KP_Enter},
    KeyEntry{78, XK_KP_Subtract},
    KeyEntry{81, XK_KP_Equal},
    KeyEntry{82, XK_KP_0},
    KeyEntry{82, XK_KP_Insert},
    KeyEntry{83, XK_KP_1},
    KeyEntry{83, XK_KP_End},
    KeyEntry{84, XK_KP_2},
    KeyEntry{84, XK_KP_Down},
    KeyEntry{85, XK_KP_3},
    KeyEntry{85, XK_KP_Next},
    KeyEntry{86, XK_KP_4},
    KeyEntry{86, XK_KP_Left},
    KeyEntry{87, XK_KP_5},
    KeyEntry{87, XK_KP_Begin},
    KeyEntry{88, XK_KP_6},
    KeyEntry{88, XK_KP_Right},
    KeyEntry{89, XK_KP_7},
    KeyEntry{89, XK_KP_Home},
    KeyEntry{91, XK_KP_8},
    KeyEntry{91, XK_KP_Up},
    KeyEntry{92, XK_KP_9},
    KeyEntry{92, XK_KP_Prior},
    KeyEntry{96, XK_F5},
    KeyEntry{97, XK_F6},
    KeyEntry{98, XK_F7},
    KeyEntry{99, XK_F3},
    KeyEntry{100, XK_F8},
    KeyEntry{101, XK_F9},
    KeyEntry{103, XK_F11},
    KeyEntry{109, XK_F10},
    KeyEntry{111, XK_F12},
    KeyEntry{114, XK_Help},
    KeyEntry{114, XK_Insert},
    KeyEntry{115, XK_Home},
    KeyEntry{116, XK_Prior},
    KeyEntry{117, XK_Delete},
    KeyEntry{118, XK_F4},
    KeyEntry{119, XK_End},
    KeyEntry{120, XK_F2},
    KeyEntry{121, XK_Next},
    KeyEntry{122, XK_F1},
    KeyEntry{123, XK_Left},
    KeyEntry{124, XK_Right},
    KeyEntry{125, XK_Down},
    KeyEntry{126, XK_Up},
};

// Left and right keys give the same flag, so the flag alone can't tell which of the two is down.
// Meta shares a flag with Alt. Lock keys have no entry and so count as no modifier.
constexpr std::array modifierTable{
    std::pair<KeySym, std::uint64_t>{XK_Shift_L, EventFlags::shift},
    std::pair<KeySym, std::uint64_t>{XK_Shift_R, EventFlags::shift},
    std::pair<KeySym, std::uint64_t>{XK_Control_L, EventFlags::control},
    std::pair<KeySym, std::uint64_t>{XK_Control_R, EventFlags::control},
    std::pair<KeySym, std::uint64_t>{XK_Alt_L, EventFlags::alternate},
    std::pair<KeySym, std::uint64_t>{XK_Alt_R, EventFlags::alternate},
    std::pair<KeySym, std::uint64_t>{XK_Meta_L, EventFlags::alternate},
    std::pair<KeySym, std::uint64_t>{XK_Meta_R, EventFlags::alternate},
    std::pair<KeySym, std::uint64_t>{XK_Super_L, EventFlags::command},
    std::pair<KeySym, std::uint64_t>{XK_Super_R, EventFlags::command},
};

} // namespace

// Matches the symbol exactly, so the caller has to pass the unshifted one: XK_d gives 2, while
// XK_D is not in the table and gives unknownKeyCode.
std::int64_t keyCodeForKeySym(KeySym keySym) {
    for (const auto& entry : keyTable) {
        if (entry.keySym == keySym) return entry.keyCode;
    }
    return unknownKeyCode;
}

std::optional<KeySym> keySymForKeyCode(std::int64_t keyCode) {
    // The first entry of a code is its unshifted symbol (Tab before ISO_Left_Tab, digits first).
    for (const auto& entry : keyTable) {
        // Stopping at the first match makes the way back lossy for keys with two symbols:
        // XK_KP_End reads as 83, and 83 gives XK_KP_1.
        if (entry.keyCode == keyCode) return entry.keySym;
    }
    // The codes have gaps, such as 10, so a code inside the table's range can still be absent.
    return std::nullopt;
}

// The result can be used directly as a bit mask, since 0 adds nothing for an ordinary key.
std::uint64_t modifierFlagForKeySym(KeySym keySym) {
    for (const auto& [sym, flag] : modifierTable) {
        if (sym == keySym) return flag;
    }
    return 0;
}

// The middle and right buttons trade places: X button 2 stays 2, and 3 becomes 1. Zero is turned
// away with the wheel, so the default case starts at 8 and its results start at 3, clear of the
// first three.
std::optional<std::int64_t> buttonNumberForXButton(unsigned xButton) {
    switch (xButton) {
    case 1: return 0;
    case 2: return 2;
    case 3: return 1;
    case 0:
    case 4:
    case 5:
    case 6:
    case 7: return std::nullopt;
    default: return static_cast<std::int64_t>(xButton) - 5; // 8 -> 3, 9 -> 4, ...
    }
}

// Undoes buttonNumberForXButton: 3 gives 8 and 4 gives 9. A change to either mapping has to be
// made in both.
std::optional<unsigned> xButtonForButtonNumber(std::int64_t buttonNumber) {
    constexpr std::int64_t lastXButton = 255;
    switch (buttonNumber) {
    case 0: return 1u;
    case 1: return 3u;
    case 2: return 2u;
    default:
        // The range is checked before the cast, which would turn a negative number into a huge
        // button. Comparing with 255 - 5 instead of adding 5 first also avoids overflow: 250 gives
        // 255, and 251 is refused.
        if (buttonNumber < 3 || buttonNumber > lastXButton - 5) return std::nullopt;
        return static_cast<unsigned>(buttonNumber + 5);
    }
}

} // namespace platform::input::x11
