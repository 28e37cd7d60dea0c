#pragma once

#include "platform/ui/Screens.hpp"

#include <optional>
#include <vector>

namespace platform::ui {

// Displays and a pointer set by the test. mainScreen() is `main` when set, else the first
// display. Not thread-safe.
class FakeScreens final : public Screens {
public:
    std::vector<Screen> displays;
    std::optional<Screen> main;
    Point mouse;

    std::vector<Screen> screens() override { return displays; }
    std::optional<Screen> mainScreen() override {
        if (main) return main;
        if (displays.empty()) return std::nullopt;
        return displays.front();
    }
    Point mouseLocation() override { return mouse; }
};

} // namespace platform::ui
