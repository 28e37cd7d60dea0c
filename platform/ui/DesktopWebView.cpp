#include "platform/ui/DesktopWebView.hpp"

#include "platform/core/Json.hpp"

#include <cmath>
#include <map>
#include <webkit2/webkit2.h>

namespace platform::ui {

struct DesktopWebView::Native {
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    GCancellable* cancellable = nullptr; // cancels script results still on their way at destruction
    std::string pageURI;                 // the one page the view may show
    bool loadFailed = false;
    std::function<void()> loadFinished;
    struct Handler {
        MessageHandler handler;
        gulong signal = 0;
    };
    std::map<std::string, Handler> handlers;

    bool showsPage() const {
        const char* current = webkit_web_view_get_uri(view);
        return current && withoutFragment(current) == pageURI;
    }
    static std::string withoutFragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }
};

namespace {

using Native = DesktopWebView::Native;

// The handler name travels with the signal as a heap copy owned by the connection.
struct MessageRoute {
    Native* native;
    std::string name;
};

void deleteRoute(gpointer data, GClosure*) { delete static_cast<MessageRoute*>(data); }

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* route = static_cast<MessageRoute*>(data);
    try {
        auto found = route->native->handlers.find(route->name);
        if (found == route->native->handlers.end() || !found->second.handler) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        char* json = jsc_value_to_json(value, 0);
        auto body = std::make_shared<Json>(json ? Json::parse(json, nullptr, false) : Json());
        g_free(json);
        if (body->is_discarded()) return;
        ScriptMessage message{route->name, route->native->showsPage(), std::move(body)};
        auto handler = found->second.handler; // may remove itself
        handler(message);
    } catch (...) {
        // Nothing may unwind through WebKit.
    }
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* native = static_cast<Native*>(data);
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
    if (uri && !native->pageURI.empty() && Native::withoutFragment(uri) == native->pageURI)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    static_cast<Native*>(data)->loadFailed = true;
    return TRUE; // no error page
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* native = static_cast<Native*>(data);
    if (event == WEBKIT_LOAD_STARTED) native->loadFailed = false;
    if (event != WEBKIT_LOAD_FINISHED || native->loadFailed || !native->showsPage() || !native->loadFinished) return;
    try {
        auto finished = native->loadFinished;
        finished();
    } catch (...) {
    }
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE; // the page's own menu (reload, back, inspect) stays closed
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

struct PendingScript {
    WebView::Completion completion;
};

void onScriptFinished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingScript> pending(static_cast<PendingScript*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return; // the view is gone
    }
    ScriptResult answer;
    if (error) {
        answer.error = error->message;
        g_error_free(error);
    } else if (value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
        char* text = jsc_value_to_string(value);
        answer.value = text ? text : "";
        g_free(text);
    }
    if (value) g_object_unref(value);
    try {
        if (pending->completion) pending->completion(answer);
    } catch (...) {
    }
}

struct PendingSnapshot {
    std::filesystem::path png;
    std::function<void(bool)> done;
};

void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (cancelled) return;
    bool written = surface && cairo_surface_write_to_png(surface, pending->png.c_str()) == CAIRO_STATUS_SUCCESS;
    if (surface) cairo_surface_destroy(surface);
    try {
        if (pending->done) pending->done(written);
    } catch (...) {
    }
}

} // namespace

DesktopWebView::DesktopWebView(const Rect& frame) : native_(std::make_shared<Native>()) {
    native_->content = webkit_user_content_manager_new();
    native_->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(native_->content));
    g_object_ref_sink(native_->view);
    native_->cancellable = g_cancellable_new();

    WebKitSettings* settings = webkit_web_view_get_settings(native_->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_modal_dialogs(settings, FALSE);

    g_signal_connect(native_->view, "decide-policy", G_CALLBACK(onDecidePolicy), native_.get());
    g_signal_connect(native_->view, "load-failed", G_CALLBACK(onLoadFailed), native_.get());
    g_signal_connect(native_->view, "load-changed", G_CALLBACK(onLoadChanged), native_.get());
    g_signal_connect(native_->view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
    g_signal_connect(native_->view, "create", G_CALLBACK(onCreate), nullptr);
    setFrame(frame);
}

DesktopWebView::~DesktopWebView() {
    g_cancellable_cancel(native_->cancellable);
    for (auto& [name, handler] : native_->handlers) {
        webkit_user_content_manager_unregister_script_message_handler(native_->content, name.c_str());
        g_signal_handler_disconnect(native_->content, handler.signal);
    }
    g_signal_handlers_disconnect_by_data(native_->view, native_.get());
    gtk_widget_destroy(GTK_WIDGET(native_->view));
    g_object_unref(native_->view);
    g_object_unref(native_->content);
    g_object_unref(native_->cancellable);
}

void DesktopWebView::addScriptMessageHandler(const std::string& name, MessageHandler handler) {
    removeScriptMessageHandler(name);
    auto detailed = "script-message-received::" + name;
    auto signal = g_signal_connect_data(native_->content, detailed.c_str(), G_CALLBACK(onScriptMessage),
                                        new MessageRoute{native_.get(), name}, deleteRoute, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(native_->content, name.c_str());
    native_->handlers[name] = {std::move(handler), signal};
}

void DesktopWebView::removeScriptMessageHandler(const std::string& name) {
    auto found = native_->handlers.find(name);
    if (found == native_->handlers.end()) return;
    webkit_user_content_manager_unregister_script_message_handler(native_->content, name.c_str());
    g_signal_handler_disconnect(native_->content, found->second.signal);
    native_->handlers.erase(found);
}

void DesktopWebView::setLoadFinishedHandler(std::function<void()> handler) {
    native_->loadFinished = std::move(handler);
}

void DesktopWebView::setDrawsBackground(bool draws) {
    GdkRGBA color{1, 1, 1, draws ? 1.0 : 0.0};
    webkit_web_view_set_background_color(native_->view, &color);
}

void DesktopWebView::setFrame(const Rect& frame) {
    gtk_widget_set_size_request(GTK_WIDGET(native_->view), std::max(1, static_cast<int>(std::lround(frame.width))),
                                std::max(1, static_cast<int>(std::lround(frame.height))));
}

void DesktopWebView::loadFileURL(const std::filesystem::path& file, const std::filesystem::path&) {
    // Only this page may be shown; reading other local files stays off (see the settings).
    auto absolute = std::filesystem::absolute(file).lexically_normal();
    char* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
    native_->pageURI = uri ? uri : "";
    g_free(uri);
    if (!native_->pageURI.empty()) webkit_web_view_load_uri(native_->view, native_->pageURI.c_str());
}

void DesktopWebView::evaluateJavaScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(native_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void DesktopWebView::evaluateJavaScript(const std::string& script, Completion completion) {
    webkit_web_view_evaluate_javascript(native_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, native_->cancellable, onScriptFinished,
                                        new PendingScript{std::move(completion)});
}

void* DesktopWebView::nativeView() { return native_->view; }

void DesktopWebView::writeSnapshot(const std::filesystem::path& png, std::function<void(bool written)> done) {
    webkit_web_view_get_snapshot(native_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, native_->cancellable, onSnapshot,
                                 new PendingSnapshot{png, std::move(done)});
}

} // namespace platform::ui
