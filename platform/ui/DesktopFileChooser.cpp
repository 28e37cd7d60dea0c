/*
 * Asks the user for one folder with a dialog that blocks the caller until it is answered. The
 * dialog is set up from the request, moved to the middle of the monitor the pointer is on, then
 * run in a nested main loop, so other GLib callbacks can run before chooseFolder() returns. An
 * empty result means that no folder was picked.
 */
#include "platform/ui/DesktopFileChooser.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/ui/GtkRuntime.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace platform::ui {
namespace {

// Destroys the dialog on every return path; GTK itself holds top-level windows, so dropping a
// reference would not close it.
struct WidgetDestroyer {
    void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
};

// Falls back from the pointer's monitor to the primary one, then to the first, and gives null only
// when the display has none.
GdkMonitor* monitorUnderPointer(GdkDisplay* display) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) {
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) return monitor;
    }
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// Places the window's centre on the centre of the screen under the pointer. Window managers
// that place windows themselves (and Wayland) may ignore this.
void centreOnPointerScreen(GtkWindow* window) {
    GdkMonitor* monitor = monitorUnderPointer(gtk_widget_get_display(GTK_WIDGET(window)));
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    // Monitors share one coordinate space, so the monitor's origin is added. An 800x600 dialog on
    // a 1920x1080 monitor at x 1920, y 0 goes to x 1920 + 960 - 400 = 2480, y 540 - 300 = 240.
    gtk_window_move(window, area.x + area.width / 2 - width / 2, area.y + area.height / 2 - height / 2);
}

} // namespace

std::optional<std::filesystem::path> DesktopFileChooser::chooseFolder(const FolderRequest& request) {
    requireGtk();
    std::unique_ptr<GtkWidget, WidgetDestroyer> dialog(gtk_file_chooser_dialog_new(
        request.message.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, request.cancelLabel.c_str(),
        GTK_RESPONSE_CANCEL, request.prompt.c_str(), GTK_RESPONSE_ACCEPT, nullptr));
    auto* chooser = GTK_FILE_CHOOSER(dialog.get());
    auto* window = GTK_WINDOW(dialog.get());
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, request.canCreateFolders);
    if (!request.startFolder.empty()) gtk_file_chooser_set_current_folder(chooser, request.startFolder.c_str());
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_keep_above(window, request.keepAbove);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_ACCEPT);
    centreOnPointerScreen(window);
    gtk_window_present(window);
    // Closing the window gives another response than the accept button, so it counts as
    // cancelling.
    if (gtk_dialog_run(GTK_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) return std::nullopt;
    glib::MemoryPtr<char> picked(gtk_file_chooser_get_filename(chooser));
    if (!picked) return std::nullopt;
    return std::filesystem::path(picked.get());
}

} // namespace platform::ui
