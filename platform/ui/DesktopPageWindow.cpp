#include "platform/ui/DesktopPageWindow.hpp"

#include "platform/core/Json.hpp"

#include <cmath>
#include <gtk/gtk.h>
#include <map>
#include <webkit2/webkit2.h>

namespace platform::ui {
namespace {

// The address of a page loaded as text without a base address.
constexpr const char* pageURI = "about:blank";

bool isPage(const char* uri) { return uri && std::string_view(uri) == pageURI; }

} // namespace

struct DesktopPageWindow::Native {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    struct Handler {
        MessageHandler handler;
        gulong signal = 0;
    };
    std::map<std::string, Handler> handlers;
};

namespace {

using Native = DesktopPageWindow::Native;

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
        char* json = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
        auto body = std::make_shared<Json>(json ? Json::parse(json, nullptr, false) : Json());
        g_free(json);
        if (body->is_discarded()) return;
        bool mainFrame = isPage(webkit_web_view_get_uri(route->native->view));
        auto handler = found->second.handler; // may replace itself
        handler(ScriptMessage{route->name, mainFrame, std::move(body)});
    } catch (...) {
        // Nothing may unwind through WebKit.
    }
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    const char* uri = nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response))
            uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    }
    if (isPage(uri))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean onDelete(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    return TRUE; // kept for the next show
}

int points(double value) { return std::max(1, static_cast<int>(std::lround(value))); }

} // namespace

DesktopPageWindow::DesktopPageWindow(const PageWindowStyle& style) : native_(std::make_shared<Native>()) {
    native_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(native_->window);
    gtk_window_set_title(GTK_WINDOW(native_->window), style.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(native_->window), points(style.contentSize.width),
                                points(style.contentSize.height));
    GdkGeometry minimum{};
    minimum.min_width = points(style.minimumSize.width);
    minimum.min_height = points(style.minimumSize.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(native_->window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(native_->window), GTK_WIN_POS_CENTER);
    g_signal_connect(native_->window, "delete-event", G_CALLBACK(onDelete), nullptr);

    native_->content = webkit_user_content_manager_new();
    native_->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(native_->content));
    WebKitSettings* settings = webkit_web_view_get_settings(native_->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(native_->view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    g_signal_connect(native_->view, "create", G_CALLBACK(onCreate), nullptr);
    gtk_container_add(GTK_CONTAINER(native_->window), GTK_WIDGET(native_->view));
}

DesktopPageWindow::~DesktopPageWindow() {
    for (auto& [name, handler] : native_->handlers) {
        webkit_user_content_manager_unregister_script_message_handler(native_->content, name.c_str());
        g_signal_handler_disconnect(native_->content, handler.signal);
    }
    gtk_widget_destroy(native_->window);
    g_object_unref(native_->window);
    g_object_unref(native_->content);
}

void DesktopPageWindow::addScriptMessageHandler(const std::string& name, MessageHandler handler) {
    auto found = native_->handlers.find(name);
    if (found != native_->handlers.end()) {
        found->second.handler = std::move(handler);
        return;
    }
    auto detailed = "script-message-received::" + name;
    auto signal = g_signal_connect_data(native_->content, detailed.c_str(), G_CALLBACK(onScriptMessage),
                                        new MessageRoute{native_.get(), name}, deleteRoute, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(native_->content, name.c_str());
    native_->handlers[name] = {std::move(handler), signal};
}

void DesktopPageWindow::loadHTMLString(const std::string& html) {
    webkit_web_view_load_html(native_->view, html.c_str(), nullptr);
}

void DesktopPageWindow::evaluateJavaScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(native_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void DesktopPageWindow::present() {
    gtk_widget_show_all(native_->window);
    gtk_window_present(GTK_WINDOW(native_->window));
}

} // namespace platform::ui
