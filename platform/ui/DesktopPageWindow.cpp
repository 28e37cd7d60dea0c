/*
 * Hosts one locked web view in a top-level window that survives being closed. The constructor
 * builds the window and locks the page before anything can be loaded; scripts, message handlers
 * and snapshots then go through that same page. Nothing appears until present(), and closing only
 * hides the window, so the page keeps its state between shows.
 */
#include "platform/ui/DesktopPageWindow.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/ui/WebKitPageLock.hpp"
#include "platform/ui/WebKitSnapshot.hpp"

#include <cmath>
#include <gtk/gtk.h>

namespace platform::ui {

struct DesktopPageWindow::Native {
    GtkWidget* window = nullptr;
    WebKitPageLock page;
    // Cancels snapshots still on their way at destruction.
    glib::ObjectPtr<GCancellable> cancellable{g_cancellable_new()};
};

namespace {

// Returning TRUE stops GTK's default handling, which would destroy the window and the view inside
// it.
gboolean onDelete(GtkWidget* window, GdkEvent*, gpointer) noexcept {
    gtk_widget_hide(window);
    return TRUE; // kept for the next show
}

int points(double value) { return std::max(1, static_cast<int>(std::lround(value))); }

} // namespace

DesktopPageWindow::DesktopPageWindow(const PageWindowStyle& style) : native_(std::make_shared<Native>()) {
    native_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Takes a reference of our own, so the pointer stays valid until the destructor releases it,
    // even after the window is destroyed.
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

    // A page loaded as text without a base address shows as "about:blank".
    native_->page.lockTo("about:blank");
    native_->page.setDialogTitle(style.title);
    gtk_container_add(GTK_CONTAINER(native_->window), GTK_WIDGET(native_->page.view()));
}

DesktopPageWindow::~DesktopPageWindow() {
    // Snapshots are cancelled first, while the view they read from still exists. Destroying the
    // window then takes it off the screen, and the last line gives back the reference taken in the
    // constructor.
    g_cancellable_cancel(native_->cancellable.get());
    gtk_widget_destroy(native_->window);
    g_object_unref(native_->window);
}

void DesktopPageWindow::addScriptMessageHandler(const std::string& name, MessageHandler handler) {
    native_->page.addScriptMessageHandler(name, std::move(handler));
}

void DesktopPageWindow::loadHTMLString(const std::string& html) {
    webkit_web_view_load_html(native_->page.view(), html.c_str(), nullptr);
}

void DesktopPageWindow::evaluateJavaScript(const std::string& script) { native_->page.evaluate(script); }

void DesktopPageWindow::writeSnapshot(const std::filesystem::path& png, std::function<void(bool written)> done) {
    writeWebKitSnapshot(native_->page.view(), native_->cancellable.get(), png, std::move(done));
}

void DesktopPageWindow::present() {
    // Shows the web view along with the window; the constructor shows neither.
    gtk_widget_show_all(native_->window);
    gtk_window_present(GTK_WINDOW(native_->window));
}

} // namespace platform::ui
