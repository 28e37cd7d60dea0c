/*
 * Checks how gnomeAccelerator spells a combination: modifiers in angle brackets, Shift before
 * Super and Control before Alt, then the key's name, so key code 96 alone is F5. Key code 10 and a
 * mouse button give nullopt instead of a binding.
 */
#include "platform/input/GnomeAccelerator.hpp"
#include "platform/input/InputEvent.hpp"

#include <gtest/gtest.h>

using namespace platform::input;

TEST(GnomeAcceleratorTest, CombinationsBecomeTheBindingsGnomeStores) {
    const std::pair<InputCombination, std::optional<std::string>> rows[] = {
        {{.keyCode = 2, .flags = EventFlags::command | EventFlags::shift}, "<Shift><Super>d"},
        {{.keyCode = 49, .flags = EventFlags::alternate}, "<Alt>space"},
        {{.keyCode = 49, .flags = EventFlags::control | EventFlags::alternate}, "<Control><Alt>space"},
        {{.keyCode = 96}, "F5"},
        {{.keyCode = 10}, std::nullopt},
        {{.isMouse = true, .button = 4}, std::nullopt},
    };
    for (const auto& [combination, accelerator] : rows)
        EXPECT_EQ(gnomeAccelerator(combination), accelerator) << combination.keyCode;
}
