/*
 * Runs a WebKit view that is held to one page and passes that page's script messages to C++
 * handlers. Navigation and response decisions go through allows(), which compares addresses with
 * pageURI_; new windows and the context menu are refused outright. A posted message travels from
 * WebKit's signal through its MessageRoute to deliver(), which looks the handler up by name and
 * gives it the value as JSON. The signal handlers hold a bare pointer to the lock, so the
 * destructor disconnects them before the view goes.
 */
#include "platform/ui/WebKitPageLock.hpp"

#include "platform/core/Json.hpp"
#include "platform/log/CallbackGuard.hpp"

#include <memory>

namespace platform::ui {
namespace {

// Without a '#', find() gives npos and the whole address is kept. The result points into `uri` and
// must not outlive it.
std::string_view withoutFragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// The handler name travels with the signal as a heap copy owned by the connection.
struct MessageRoute {
    const WebKitPageLock* lock;
    std::string name;
};

// GLib calls this when the connection is dropped, so disconnecting the signal is what frees the
// route; nothing else may delete it.
void deleteRoute(gpointer data, GClosure*) noexcept { delete static_cast<MessageRoute*>(data); }

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) noexcept {
    auto* route = static_cast<MessageRoute*>(data);
    log::guardCallback("page script message", [&] { route->lock->deliver(route->name, result); });
}

// The address a decision is about; none for new windows and frames inside the page.
const char* decidedURI(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Stays null for whatever isn't looked up below, and allows() refuses null.
    const char* uri = nullptr;
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // A frame inside the page is refused whatever it would show.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) break;
        uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        break;
    }
    default: break; // new windows
    }
    return uri;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) noexcept {
    // A check that fails refuses: WebKit's own default would let the navigation through.
    const bool allowed = log::guardCallback("page policy decision", false, [&] {
        return static_cast<const WebKitPageLock*>(data)->allows(decidedURI(decision, type));
    });
    if (allowed)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit that the decision has been made here, so its default handling doesn't run
    // as well.
    return TRUE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) noexcept {
    return TRUE; // the page's own menu (reload, back, inspect) stays closed
}

// Returning no view makes WebKit open nothing for window.open() or a link with a new-window
// target.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept { return nullptr; }

// A script's alert or confirmation as a GTK dialog over the page's window. The page's script
// waits until the dialog is answered or goes (with its window): then it gets its answer, "no"
// unless the user said yes.
struct ScriptDialog {
    WebKitScriptDialog* request = nullptr; // one reference, dropped with the dialog

    static void onResponse(GtkDialog* dialog, gint response, gpointer data) noexcept {
        auto* self = static_cast<ScriptDialog*>(data);
        // An alert has no yes or no to set. Closing the dialog by its window button gives a
        // response other than OK and so counts as "no".
        if (webkit_script_dialog_get_dialog_type(self->request) != WEBKIT_SCRIPT_DIALOG_ALERT)
            webkit_script_dialog_confirm_set_confirmed(self->request, response == GTK_RESPONSE_OK);
        // Runs onDestroy, which deletes `self`; nothing may use it after this line.
        gtk_widget_destroy(GTK_WIDGET(dialog));
    }
    // The one place where a shown dialog's request ends, whether the user answered or the parent
    // window took the dialog with it. Closing the request lets the page's script go on.
    static void onDestroy(GtkWidget*, gpointer data) noexcept {
        std::unique_ptr<ScriptDialog> self(static_cast<ScriptDialog*>(data));
        webkit_script_dialog_close(self->request);
        webkit_script_dialog_unref(self->request);
    }
};

gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer data) noexcept {
    const auto type = webkit_script_dialog_get_dialog_type(request);
    // A prompt for text is not offered: the script gets no answer, as when it is cancelled.
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) return TRUE;
    // If the body throws, FALSE leaves the request to WebKit's own dialog.
    return log::guardCallback("page script dialog", gboolean{FALSE}, [&] {
        auto pending = std::make_unique<ScriptDialog>(); // made first: nothing below throws
        const auto& title = static_cast<const WebKitPageLock*>(data)->dialogTitle();
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        // For a view that isn't in a window, gtk_widget_get_toplevel() returns the topmost widget,
        // which need not be a window; the dialog then has no parent.
        GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
        const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
        // The page's text is passed as an argument to "%s", not as the format, so a message such
        // as "100% done" is shown as written.
        GtkWidget* dialog = gtk_message_dialog_new(
            parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
            webkit_script_dialog_get_message(request));
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        // This reference keeps the script waiting after the signal handler has returned, until
        // onDestroy closes the request.
        pending->request = webkit_script_dialog_ref(request);
        g_signal_connect(dialog, "response", G_CALLBACK(&ScriptDialog::onResponse), pending.get());
        // The dialog owns it from here; its "destroy" handler drops it.
        g_signal_connect(dialog, "destroy", G_CALLBACK(&ScriptDialog::onDestroy), pending.release());
        // Shown without a nested main loop: the handler returns at once and the answer comes
        // through the "response" signal.
        gtk_widget_show_all(dialog);
        return gboolean{TRUE};
    });
}

} // namespace

WebKitPageLock::WebKitPageLock()
    : context_(webkit_web_context_new_ephemeral()), content_(webkit_user_content_manager_new()) {
    // The context and the content manager can be given only at construction, hence g_object_new
    // with properties.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
    // A new widget's reference is floating. Sinking it gives the lock a reference of its own, so
    // the view outlasts removal from a container.
    g_object_ref_sink(view_);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_modal_dialogs(settings, FALSE);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(onCreate), nullptr);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
}

// Messages are cut off first, then the view's handlers, and the objects are released last. The
// view may live on if someone else holds a reference, and must not call back into a lock that is
// gone.
WebKitPageLock::~WebKitPageLock() {
    for (auto& [name, handler] : handlers_) {
        webkit_user_content_manager_unregister_script_message_handler(content_, name.c_str());
        g_signal_handler_disconnect(content_, handler.signal);
    }
    // Finds the handlers connected with `this`, the policy and dialog ones. The other two were
    // given no data and don't use the lock.
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(context_);
}

// False while nothing has been loaded, as the view has no address yet.
bool WebKitPageLock::showsPage() const { return allows(webkit_web_view_get_uri(view_)); }

// With no page set, every address is refused. Fragments are ignored, so a jump within the page
// works: "page.html#top" matches "page.html", but "page.html?x=1" doesn't.
bool WebKitPageLock::allows(const char* uri) const {
    return uri && !pageURI_.empty() && withoutFragment(uri) == withoutFragment(pageURI_);
}

void WebKitPageLock::addScriptMessageHandler(const std::string& name, MessageHandler handler) {
    // A known name gets just a new handler. Its route carries the name, not the handler, so the
    // existing connection finds the new one; connecting again would deliver each message twice.
    if (auto found = handlers_.find(name); found != handlers_.end()) {
        found->second.handler = std::move(handler);
        return;
    }
    auto detailed = "script-message-received::" + name;
    // Connected before the name is registered, so that a message can't arrive with nobody
    // listening. The signal's detail limits it to this name: "save" listens to
    // "script-message-received::save".
    auto signal = g_signal_connect_data(content_, detailed.c_str(), G_CALLBACK(onScriptMessage),
                                        new MessageRoute{this, name}, deleteRoute, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(content_, name.c_str());
    handlers_[name] = {std::move(handler), signal};
}

void WebKitPageLock::removeScriptMessageHandler(const std::string& name) {
    auto found = handlers_.find(name);
    if (found == handlers_.end()) return;
    webkit_user_content_manager_unregister_script_message_handler(content_, name.c_str());
    // Also frees the route, through deleteRoute.
    g_signal_handler_disconnect(content_, found->second.signal);
    handlers_.erase(found);
}

// Returns before the script has run. Without a callback, its value and any error it raises are
// dropped.
void WebKitPageLock::evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WebKitPageLock::deliver(const std::string& name, WebKitJavascriptResult* result) const {
    auto found = handlers_.find(name);
    if (found == handlers_.end() || !found->second.handler) return;
    // Gives null for a value JSON can't express, such as undefined; the body is then a JSON null.
    // Text that doesn't parse yields a discarded value instead of an exception, and the message is
    // dropped.
    char* json = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
    auto body = std::make_shared<Json>(json ? Json::parse(json, nullptr, false) : Json());
    g_free(json);
    if (body->is_discarded()) return;
    // The call runs on a copy, since changing the map entry from inside would otherwise destroy
    // the function being run.
    auto handler = found->second.handler; // may replace or remove itself
    handler(ScriptMessage{name, showsPage(), std::move(body)});
}

} // namespace platform::ui
