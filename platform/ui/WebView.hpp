#pragma once

#include "platform/ui/Rect.hpp"
#include "platform/ui/ScriptMessage.hpp"
#include "platform/ui/ScriptResult.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform::ui {

// A view that shows one local web page and talks with its scripts: the native side evaluates
// script texts in the page, and the page posts messages to named handlers
// (window.webkit.messageHandlers.<name>.postMessage(value)). Only the page given to
// loadFileURL() may be shown: every other navigation, frame and window is refused. Main thread
// only; handlers and completions run there.
class WebView {
public:
    using MessageHandler = std::function<void(const ScriptMessage&)>;
    using Completion = std::function<void(const ScriptResult&)>;

    virtual ~WebView() = default;

    virtual void addScriptMessageHandler(const std::string& name, MessageHandler handler) = 0;
    virtual void removeScriptMessageHandler(const std::string& name) = 0;
    // Called each time the page has finished loading, on the first load and on every reload.
    virtual void setLoadFinishedHandler(std::function<void()> handler) = 0;
    // Paint the view's own background (false: transparent where the page paints nothing).
    virtual void setDrawsBackground(bool draws) = 0;
    virtual void setFrame(const Rect& frame) = 0;
    // Shows `file`; the page may read the files inside `readAccess`.
    virtual void loadFileURL(const std::filesystem::path& file, const std::filesystem::path& readAccess) = 0;
    // Runs a script in the page; its result and errors are dropped.
    virtual void evaluateJavaScript(const std::string& script) = 0;
    virtual void evaluateJavaScript(const std::string& script, Completion completion) = 0;
    // The toolkit's widget for embedding (a GtkWidget*), or null for views that draw nothing.
    virtual void* nativeView() = 0;
};

// Makes web views. Main thread only.
class WebViewFactory {
public:
    virtual ~WebViewFactory() = default;
    virtual std::unique_ptr<WebView> makeWebView(const Rect& frame) = 0;
};

} // namespace platform::ui
