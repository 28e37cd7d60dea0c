#pragma once

#include "platform/ui/PageWindow.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace platform::ui {

// A page window over GTK 3 and WebKitGTK. The page is loaded as text with no base address
// ("about:blank"), and the view is locked to it (see WebKitPageLock: other addresses, frames and
// new windows are refused, nothing is stored on disk). The close button hides the window. Main
// (GTK) thread only; GTK must be initialised.
class DesktopPageWindow final : public PageWindow {
public:
    explicit DesktopPageWindow(const PageWindowStyle& style);
    ~DesktopPageWindow() override;
    DesktopPageWindow(const DesktopPageWindow&) = delete;
    DesktopPageWindow& operator=(const DesktopPageWindow&) = delete;

    void addScriptMessageHandler(const std::string& name, MessageHandler handler) override;
    void loadHTMLString(const std::string& html) override;
    // Runs a script in the page; its result and errors are dropped.
    void evaluateJavaScript(const std::string& script);
    // Writes the visible page as a PNG file, then calls `done` with whether it was written.
    void writeSnapshot(const std::filesystem::path& png, std::function<void(bool written)> done);
    void present() override;

    struct Native;

private:
    std::shared_ptr<Native> native_;
};

// Makes DesktopPageWindow instances.
class DesktopPageWindowFactory final : public PageWindowFactory {
public:
    std::unique_ptr<PageWindow> makePageWindow(const PageWindowStyle& style) override {
        return std::make_unique<DesktopPageWindow>(style);
    }
};

} // namespace platform::ui
