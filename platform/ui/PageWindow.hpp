#pragma once

#include "platform/ui/ScriptMessage.hpp"
#include "platform/ui/Size.hpp"

#include <functional>
#include <memory>
#include <string>

namespace platform::ui {

// How a page window looks when it is made.
struct PageWindowStyle {
    std::string title;
    Size contentSize{520, 680}; // pt
    Size minimumSize{400, 440}; // pt
};

// An ordinary titled window (closable, minimisable, resizable) whose whole content is one web
// view showing a page given as text, with no base address: the page may load nothing else,
// navigate nowhere and open no window. The page posts messages to named handlers
// (window.webkit.messageHandlers.<name>.postMessage(value)). Closing the window only hides
// it. Main thread only; handlers run there.
class PageWindow {
public:
    using MessageHandler = std::function<void(const ScriptMessage&)>;

    virtual ~PageWindow() = default;

    virtual void addScriptMessageHandler(const std::string& name, MessageHandler handler) = 0;
    virtual void loadHTMLString(const std::string& html) = 0;
    // Brings the application and the window to the front and gives the window the focus.
    virtual void present() = 0;
};

// Makes page windows, centred on the screen. Main thread only.
class PageWindowFactory {
public:
    virtual ~PageWindowFactory() = default;
    virtual std::unique_ptr<PageWindow> makePageWindow(const PageWindowStyle& style) = 0;
};

} // namespace platform::ui
