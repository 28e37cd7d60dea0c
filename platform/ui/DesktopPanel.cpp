#include "platform/ui/DesktopPanel.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/log/CallbackGuard.hpp"
#include "platform/ui/DesktopScreens.hpp"
#include "platform/ui/WebView.hpp"

#include <cmath>
#include <gtk/gtk.h>

namespace platform::ui {

struct DesktopPanel::Native {
    glib::ObjectPtr<GtkWidget> window;
    glib::ObjectPtr<GtkGesture> rightClick;
    std::function<void(void*)> onContextMenu;
    bool* ignores = nullptr; // the panel's flag, read when the window is realised
};

namespace {

// Applies the click-through state: an empty input shape lets every pointer event through,
// no shape takes them all.
void applyInputShape(GtkWidget* window, bool ignores) {
    GdkWindow* native = gtk_widget_get_window(window);
    if (!native) return;
    if (ignores) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(native, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        gdk_window_input_shape_combine_region(native, nullptr, 0, 0);
    }
}

void onRealize(GtkWidget* window, gpointer data) noexcept {
    auto* native = static_cast<DesktopPanel::Native*>(data);
    applyInputShape(window, *native->ignores);
}

void onRightClick(GtkGestureMultiPress* gesture, gint, gdouble, gdouble, gpointer data) noexcept {
    auto* native = static_cast<DesktopPanel::Native*>(data);
    auto* sequence = gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(gesture));
    const GdkEvent* event = gtk_gesture_get_last_event(GTK_GESTURE(gesture), sequence);
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
    log::guardCallback("panel context menu", [&] {
        if (native->onContextMenu) native->onContextMenu(const_cast<GdkEvent*>(event));
    });
}

} // namespace

DesktopPanel::DesktopPanel(const Rect& contentRect, const PanelStyle& style,
                           std::function<void(void* event)> onContextMenu)
    : native_(std::make_unique<Native>()), frame_(contentRect) {
    native_->onContextMenu = std::move(onContextMenu);
    native_->ignores = &ignoresMouseEvents_;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window);
    native_->window.reset(window);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), style.takesFocus);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), style.takesFocus);
    gtk_window_set_keep_above(GTK_WINDOW(window), style.floating);
    if (style.allWorkspaces) gtk_window_stick(GTK_WINDOW(window));
    if (!style.opaque) {
        gtk_widget_set_app_paintable(window, TRUE);
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    }
    g_signal_connect(window, "realize", G_CALLBACK(onRealize), native_.get());

    native_->rightClick.reset(gtk_gesture_multi_press_new(window));
    auto* rightClick = native_->rightClick.get();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(rightClick), GDK_BUTTON_SECONDARY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(rightClick), GTK_PHASE_CAPTURE);
    g_signal_connect(rightClick, "pressed", G_CALLBACK(onRightClick), native_.get());
    setFrame(contentRect);
}

DesktopPanel::~DesktopPanel() {
    native_->rightClick.reset();
    gtk_widget_destroy(native_->window.get());
}

void DesktopPanel::setContent(WebView& view) {
    auto* widget = static_cast<GtkWidget*>(view.nativeView());
    if (!widget) return;
    if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(native_->window.get())))
        gtk_container_remove(GTK_CONTAINER(native_->window.get()), old);
    gtk_container_add(GTK_CONTAINER(native_->window.get()), widget);
    gtk_widget_show(widget);
}

void DesktopPanel::setFrame(const Rect& frame) {
    frame_ = frame;
    auto desktop = DesktopScreens::space().toDesktop(frame);
    auto width = std::max(1, static_cast<int>(std::lround(desktop.width)));
    auto height = std::max(1, static_cast<int>(std::lround(desktop.height)));
    GtkWindow* window = GTK_WINDOW(native_->window.get());
    gtk_widget_set_size_request(native_->window.get(), width, height);
    gtk_window_resize(window, width, height);
    gtk_window_move(window, static_cast<int>(std::lround(desktop.x)), static_cast<int>(std::lround(desktop.y)));
}

void DesktopPanel::setIgnoresMouseEvents(bool ignores) {
    ignoresMouseEvents_ = ignores;
    applyInputShape(native_->window.get(), ignores);
}

void DesktopPanel::orderFrontRegardless() {
    gtk_widget_show_all(native_->window.get());
    if (GdkWindow* native = gtk_widget_get_window(native_->window.get())) gdk_window_raise(native);
}

} // namespace platform::ui
