/*
 * Builds a borderless floating window and keeps its place, click-through state and keyboard use in
 * step with the panel's fields. The constructor chooses once between a layer-shell overlay and an
 * ordinary top-level window, and setFrame() and setTakesKeyboard() branch on that choice. The GTK
 * callbacks get a plain pointer to the Native block, which lives on the heap and is owned by the
 * panel. Settings made before the window is realised are stored and applied when it is.
 */
#include "platform/ui/DesktopPanel.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/log/CallbackGuard.hpp"
#include "platform/ui/DesktopScreens.hpp"
#include "platform/ui/WebView.hpp"

#include <algorithm>
#include <cmath>
#include <gdk/gdkx.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>

namespace platform::ui {

struct DesktopPanel::Native {
    glib::ObjectPtr<GtkWidget> window;
    // Held here because in GTK 3 a widget does not own the gestures attached to it; without this
    // reference the right click would stop working.
    glib::ObjectPtr<GtkGesture> rightClick;
    std::function<void(void*)> onContextMenu;
    // Points into the DesktopPanel itself, which can be neither copied nor moved, so the address
    // holds for the panel's life.
    bool* ignores = nullptr; // the panel's flag, read when the window is realised
    bool layered = false;    // a layer-shell surface, not a top-level window
    bool focusable = false;  // the style's takesFocus
};

namespace {

// Applies the click-through state: an empty input shape lets every pointer event through,
// no shape takes them all.
void applyInputShape(GtkWidget* window, bool ignores) {
    GdkWindow* native = gtk_widget_get_window(window);
    // An unrealised window has no GdkWindow to shape yet; onRealize() applies the stored flag
    // later.
    if (!native) return;
    if (ignores) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(native, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        gdk_window_input_shape_combine_region(native, nullptr, 0, 0);
    }
}

// A Wayland compositor that offers the layer-shell protocol (wlroots desktops, KDE) shows the
// panel as an overlay surface, which no window layout tiles and which never takes the keyboard
// unless asked; elsewhere it is a top-level window with the window manager's hints.
bool offersLayers() {
#ifdef GDK_WINDOWING_X11
    // An X11 display has no layer shell, so the answer is known without asking the library.
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) return false;
#endif
    return gtk_layer_is_supported() != FALSE;
}

void makeOverlay(GtkWindow* window, bool takesFocus) {
    // This has to happen before the window is realised, which is why the constructor calls it
    // right after creating the window.
    gtk_layer_init_for_window(window);
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    // The namespace lets a compositor tell this program's surfaces apart; without a program name
    // the library's default stays.
    if (const char* program = g_get_prgname()) gtk_layer_set_namespace(window, program);
    gtk_layer_set_keyboard_mode(window, takesFocus ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                                   : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
}

// A layer surface cannot be moved to a point: it is anchored to the two edges of its monitor's
// work area nearest to the frame, at the frame's distances from them.
void placeOverlay(GtkWindow* window, const Rect& desktop) {
    GdkDisplay* display = gdk_display_get_default();
    // The frame's centre picks the monitor, so a panel that straddles two belongs to the one
    // holding its middle.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(desktop.x + desktop.width / 2),
                                                           static_cast<int>(desktop.y + desktop.height / 2));
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gtk_layer_set_monitor(window, monitor);
    // On a work area of 1920x1040 at 0,0, a 300x200 panel at x 1600, y 20 has its centre at
    // 1750,120. As 1750 >= 960 and 120 < 520, it is anchored right and top, with a right margin of
    // 1920 - 1600 - 300 = 20 and a top margin of 20.
    const bool right = desktop.x + desktop.width / 2 >= area.x + area.width / 2.0;
    const bool bottom = desktop.y + desktop.height / 2 >= area.y + area.height / 2.0;
    // A frame reaching past the work area would give a negative distance; it becomes 0, so the
    // panel sits at the edge.
    auto margin = [](double distance) { return std::max(0, static_cast<int>(std::lround(distance))); };
    // Exactly one edge of each opposite pair is anchored, since anchoring both would stretch the
    // surface between them. Each call sets all four, which clears the anchors of an earlier
    // placement when the panel changes sides.
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, !right);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_RIGHT, right);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, !bottom);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, bottom);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, right ? 0 : margin(desktop.x - area.x));
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_RIGHT,
                         right ? margin(area.x + area.width - desktop.x - desktop.width) : 0);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, bottom ? 0 : margin(desktop.y - area.y));
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM,
                         bottom ? margin(area.y + area.height - desktop.y - desktop.height) : 0);
}

// The time of the user's last input to this process (the click that asked for the keyboard),
// which a window manager's focus-stealing prevention accepts.
guint32 lastUserTime(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gtk_widget_get_display(window);
    if (GDK_IS_X11_DISPLAY(display)) return gdk_x11_display_get_user_time(display);
#endif
    return GDK_CURRENT_TIME;
}

void onRealize(GtkWidget* window, gpointer data) noexcept {
    auto* native = static_cast<DesktopPanel::Native*>(data);
    applyInputShape(window, *native->ignores);
}

void onRightClick(GtkGestureMultiPress* gesture, gint, gdouble, gdouble, gpointer data) noexcept {
    auto* native = static_cast<DesktopPanel::Native*>(data);
    auto* sequence = gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(gesture));
    const GdkEvent* event = gtk_gesture_get_last_event(GTK_GESTURE(gesture), sequence);
    // Claiming the press keeps it from the content, so the web view does not react to the same
    // click.
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
    log::guardCallback("panel context menu", [&] {
        // The event belongs to the gesture, so a handler must use it during this call and not keep
        // the pointer. The cast is there only because the callback takes a void pointer.
        if (native->onContextMenu) native->onContextMenu(const_cast<GdkEvent*>(event));
    });
}

} // namespace

DesktopPanel::DesktopPanel(const Rect& contentRect, const PanelStyle& style,
                           std::function<void(void* event)> onContextMenu)
    : native_(std::make_unique<Native>()), frame_(contentRect) {
    native_->onContextMenu = std::move(onContextMenu);
    native_->ignores = &ignoresMouseEvents_;
    native_->focusable = style.takesFocus;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Takes a reference that native_->window adopts, so the pointer outlasts gtk_widget_destroy().
    g_object_ref_sink(window);
    native_->window.reset(window);
    native_->layered = offersLayers();
    if (native_->layered) makeOverlay(GTK_WINDOW(window), style.takesFocus);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), style.takesFocus);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), style.takesFocus);
    gtk_window_set_keep_above(GTK_WINDOW(window), style.floating);
    if (style.allWorkspaces) gtk_window_stick(GTK_WINDOW(window));
    if (!style.opaque) {
        // Transparency needs both steps: GTK must stop painting the window's background, and the
        // window needs a visual with an alpha channel, set before it is realised. Without such a
        // visual the default one stays.
        gtk_widget_set_app_paintable(window, TRUE);
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    }
    g_signal_connect(window, "realize", G_CALLBACK(onRealize), native_.get());

    native_->rightClick.reset(gtk_gesture_multi_press_new(window));
    auto* rightClick = native_->rightClick.get();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(rightClick), GDK_BUTTON_SECONDARY);
    // The capture phase runs from the window down to its children, so the panel sees the press
    // before its content can consume it.
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(rightClick), GTK_PHASE_CAPTURE);
    g_signal_connect(rightClick, "pressed", G_CALLBACK(onRightClick), native_.get());
    setFrame(contentRect);
}

DesktopPanel::~DesktopPanel() {
    // The gesture is attached to the window, so it is dropped while the window still exists; no
    // right click can reach Native afterwards.
    native_->rightClick.reset();
    gtk_widget_destroy(native_->window.get());
}

void DesktopPanel::setContent(WebView& view) {
    auto* widget = static_cast<GtkWidget*>(view.nativeView());
    if (!widget) return;
    // The window can hold one child only, so the old one must go first. Removing it drops the
    // window's reference, and the old widget lives on only if something else holds one.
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
    // The size request is also a minimum. Left at an older, larger value it would keep the resize
    // below from shrinking the window, so both are set together.
    gtk_widget_set_size_request(native_->window.get(), width, height);
    gtk_window_resize(window, width, height);
    if (native_->layered)
        placeOverlay(window, desktop);
    else
        gtk_window_move(window, static_cast<int>(std::lround(desktop.x)), static_cast<int>(std::lround(desktop.y)));
}

void DesktopPanel::setTakesKeyboard(bool takes) {
    takesKeyboard_ = takes;
    GtkWidget* widget = native_->window.get();
    GtkWindow* window = GTK_WINDOW(widget);
    // A panel whose style takes the focus stays focusable when takes is false; for other panels,
    // false withdraws what an earlier true allowed.
    const bool focusable = takes || native_->focusable;
    if (native_->layered) {
        // The compositor hands the keyboard over at the next click into the panel.
        gtk_layer_set_keyboard_mode(window, focusable ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                                      : GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
        return;
    }
    // The window must accept focus before it is asked for. Then the content becomes the focus
    // widget inside the window, and last the window itself requests the keyboard, if it is already
    // realised.
    gtk_window_set_accept_focus(window, focusable);
    if (!takes) return;
    if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(widget))) gtk_widget_grab_focus(content);
    if (GdkWindow* native = gtk_widget_get_window(widget)) gdk_window_focus(native, lastUserTime(widget));
}

void DesktopPanel::setIgnoresMouseEvents(bool ignores) {
    // Stored before it is applied, so a window not yet realised still picks the value up in
    // onRealize().
    ignoresMouseEvents_ = ignores;
    applyInputShape(native_->window.get(), ignores);
}

void DesktopPanel::orderFrontRegardless() {
    // Showing realises the window, so a GdkWindow exists for the raise that follows.
    gtk_widget_show_all(native_->window.get());
    if (GdkWindow* native = gtk_widget_get_window(native_->window.get())) gdk_window_raise(native);
}

} // namespace platform::ui
