#pragma once

#include "platform/ui/ScriptMessage.hpp"

#include <functional>
#include <map>
#include <string>
#include <webkit2/webkit2.h>

namespace platform::ui {

// A WebKitGTK view locked to one page, shared by the desktop web view and the page window: the
// view runs in an ephemeral web context (nothing of the page's storage, cache or cookies is
// written to disk), with developer tools, script-opened and new windows, modal dialogs, the
// context menu and file access from the page turned off; every navigation and every main
// resource but the page's own address (fragments aside) is refused, and so is every frame
// inside the page. Script messages reach their handlers as posted by the page itself only
// while the view shows the page (WebKitGTK does not say which frame posted; refusing every
// frame is the guard). A script's alert or confirmation shows as a GTK dialog over the view's
// window, titled with the dialog title; a prompt for text is refused. Owns the view (a widget reference the caller
// places and destroys with it). Main (GTK) thread only; GTK must be initialised. Not movable: the view's signals hold
// its address.
class WebKitPageLock {
public:
    using MessageHandler = std::function<void(const ScriptMessage&)>;

    WebKitPageLock();
    ~WebKitPageLock();
    WebKitPageLock(const WebKitPageLock&) = delete;
    WebKitPageLock& operator=(const WebKitPageLock&) = delete;

    WebKitWebView* view() const { return view_; }

    // The one address the view may show; empty: none.
    void lockTo(std::string pageURI) { pageURI_ = std::move(pageURI); }
    const std::string& pageURI() const { return pageURI_; }
    // The view shows the page now.
    bool showsPage() const;
    // Whether the view may show `uri`.
    bool allows(const char* uri) const;
    // The title of the page's alert and confirmation dialogs (the application's name).
    void setDialogTitle(std::string title) { dialogTitle_ = std::move(title); }
    const std::string& dialogTitle() const { return dialogTitle_; }

    // Adds the handler, or replaces the one under that name.
    void addScriptMessageHandler(const std::string& name, MessageHandler handler);
    void removeScriptMessageHandler(const std::string& name);
    // Runs a script in the page; its result and errors are dropped.
    void evaluate(const std::string& script);

    // One message the page posted to the handler `name`.
    void deliver(const std::string& name, WebKitJavascriptResult* result) const;

private:
    struct Handler {
        MessageHandler handler;
        gulong signal = 0;
    };

    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string pageURI_;
    std::string dialogTitle_;
    std::map<std::string, Handler> handlers_;
};

} // namespace platform::ui
