#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::ui {

// One entry of a menu: a titled item with an optional action, key equivalent and submenu,
// or a separator line. Plain value; the action runs on the main thread.
struct MenuItem {
    std::string title;
    std::function<void()> action;  // none: the item only shows its title
    std::string keyEquivalent;     // a lower-case key pressed with the primary modifier; empty for none
    std::vector<MenuItem> submenu; // empty: no submenu
    bool separator = false;

    static MenuItem separatorItem() {
        MenuItem item;
        item.separator = true;
        return item;
    }
};

} // namespace platform::ui
