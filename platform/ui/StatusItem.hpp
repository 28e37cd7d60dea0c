#pragma once

#include "platform/ui/Menu.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform::ui {

// An item in the desktop's status area (the tray): an icon and/or a short title, with a menu.
// Main thread only.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // The name the desktop remembers the item's place by.
    virtual void setAutosaveName(const std::string& name) = 0;
    virtual void setVisible(bool visible) = 0;
    // False when the item was hidden, by the application or by the desktop.
    virtual bool isVisible() const = 0;
    virtual void setMenu(const Menu& menu) = 0;
    // An image file shown before the title, or none.
    virtual void setImage(const std::optional<std::filesystem::path>& image) = 0;
    virtual std::string title() const = 0;
    virtual void setTitle(const std::string& title) = 0;
};

// Makes status items. Main thread only.
class StatusBar {
public:
    virtual ~StatusBar() = default;
    virtual std::unique_ptr<StatusItem> makeStatusItem() = 0;
};

} // namespace platform::ui
