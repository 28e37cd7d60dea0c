#pragma once

#include "platform/ui/WebView.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace platform::ui {

// A web view over WebKitGTK locked to the page given to loadFileURL() (see WebKitPageLock: other
// addresses, frames and new windows are refused, nothing is stored on disk). A page that fails
// to load is not reported as loaded. Main (GTK) thread only; GTK must be initialised.
class DesktopWebView final : public WebView {
public:
    explicit DesktopWebView(const Rect& frame);
    ~DesktopWebView() override;
    DesktopWebView(const DesktopWebView&) = delete;
    DesktopWebView& operator=(const DesktopWebView&) = delete;

    void addScriptMessageHandler(const std::string& name, MessageHandler handler) override;
    void removeScriptMessageHandler(const std::string& name) override;
    void setLoadFinishedHandler(std::function<void()> handler) override;
    void setDrawsBackground(bool draws) override;
    void setFrame(const Rect& frame) override;
    void loadFileURL(const std::filesystem::path& file, const std::filesystem::path& readAccess) override;
    void evaluateJavaScript(const std::string& script) override;
    void evaluateJavaScript(const std::string& script, Completion completion) override;
    void* nativeView() override;

    // Writes what the view shows now as a PNG file (transparent where the page paints nothing)
    // and then calls `done` with whether it was written.
    void writeSnapshot(const std::filesystem::path& png, std::function<void(bool written)> done);

    struct Native;

private:
    std::shared_ptr<Native> native_;
};

// Makes DesktopWebView instances.
class DesktopWebViewFactory final : public WebViewFactory {
public:
    std::unique_ptr<WebView> makeWebView(const Rect& frame) override { return std::make_unique<DesktopWebView>(frame); }
};

} // namespace platform::ui
