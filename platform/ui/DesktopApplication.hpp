#pragma once

#include "platform/ui/Application.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace platform::ui {

// The application on a GTK desktop. run() iterates the default GLib main context until the
// application ends; SIGINT, SIGTERM and SIGHUP (a terminal closing, the session ending) ask
// to terminate like the quit item does. The main menu has no menu bar to live in: it opens
// with a right click on any of the application's panels. Main (GTK) thread only; GTK must be
// initialised (requireGtk()).
class DesktopApplication final : public Application {
public:
    // `icon`: the application's icon image file, when it ships one.
    explicit DesktopApplication(std::optional<std::filesystem::path> icon = std::nullopt);
    ~DesktopApplication() override;
    DesktopApplication(const DesktopApplication&) = delete;
    DesktopApplication& operator=(const DesktopApplication&) = delete;

    void run(ApplicationDelegate& delegate) override;
    void terminate() override;
    void setMainMenu(const Menu& menu) override;
    void activateIgnoringOtherApps() override;
    void showAboutPanel(const std::string& applicationName) override;
    std::optional<std::filesystem::path> applicationIcon() override { return icon_; }
    std::unique_ptr<Panel> makePanel(const Rect& contentRect, const PanelStyle& style) override;

    // Makes `delegate` the one asked by terminate() without running the loop (for callers that
    // drive the main context themselves).
    void setDelegate(ApplicationDelegate& delegate) { delegate_ = &delegate; }
    bool hasTerminated() const { return terminated_; }

    struct Shared;

private:
    std::optional<std::filesystem::path> icon_;
    ApplicationDelegate* delegate_ = nullptr;
    bool terminated_ = false;
    std::shared_ptr<Shared> shared_;
};

} // namespace platform::ui
