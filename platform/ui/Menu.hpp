#pragma once

#include "platform/ui/MenuItem.hpp"

#include <string>
#include <vector>

namespace platform::ui {

// A menu: its items in order. Plain value.
struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

} // namespace platform::ui
