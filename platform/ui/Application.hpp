#pragma once

#include "platform/ui/ApplicationDelegate.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/Panel.hpp"
#include "platform/ui/PanelStyle.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform::ui {

// The desktop application: its event loop, its menu, its about panel and its floating panels.
// Main thread only.
class Application {
public:
    virtual ~Application() = default;

    // Runs the event loop with `delegate` until the application ends; the delegate hears of the
    // launch once the loop runs.
    virtual void run(ApplicationDelegate& delegate) = 0;
    // Asks the delegate and, when it answers now, ends the event loop.
    virtual void terminate() = 0;

    // The application's own menu (its about and quit items).
    virtual void setMainMenu(const Menu& menu) = 0;
    // Brings the application's windows to the front.
    virtual void activateIgnoringOtherApps() = 0;
    virtual void showAboutPanel(const std::string& applicationName) = 0;
    // The application's icon image, when it has one.
    virtual std::optional<std::filesystem::path> applicationIcon() = 0;

    virtual std::unique_ptr<Panel> makePanel(const Rect& contentRect, const PanelStyle& style) = 0;
};

} // namespace platform::ui
