// test_entry_window [--text T] [--caret N] [--clipboard C] [--hidden 1] [--editable 0]: a GTK
// window with one text entry (a password entry with --hidden 1, read-only with --editable 0),
// for tests of the desktop backends that need another application in front. It shows `T` with
// the caret before character `N`, puts `C` on the clipboard as its own when given, and writes
// to standard output "ready" once the window is active with the entry focused, then
// "text <entry's text>" after every change. Runs until it is terminated.
#include "platform/log/CallbackGuard.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <string>

namespace {

struct Window {
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
    int caret = 0;
    bool ready = false;
};

void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void checkReady(Window& w) {
    if (w.ready || !gtk_window_is_active(GTK_WINDOW(w.window)) || !gtk_widget_has_focus(w.entry)) return;
    w.ready = true;
    gtk_editable_set_position(GTK_EDITABLE(w.entry), w.caret);
    line("ready");
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Window w;
    std::string text;
    const char* clipboard = nullptr;
    bool hidden = false;
    bool editable = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--text") text = argv[i + 1];
        if (option == "--caret") w.caret = std::atoi(argv[i + 1]);
        if (option == "--clipboard") clipboard = argv[i + 1];
        if (option == "--hidden") hidden = std::string(argv[i + 1]) == "1";
        if (option == "--editable") editable = std::string(argv[i + 1]) != "0";
    }
    // The caret stays where it is put: focusing the entry must not select its text.
    g_object_set(gtk_settings_get_default(), "gtk-entry-select-on-focus", FALSE, nullptr);

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), "Entry Window");
    w.entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(w.entry), text.c_str());
    gtk_entry_set_visibility(GTK_ENTRY(w.entry), !hidden);
    gtk_editable_set_editable(GTK_EDITABLE(w.entry), editable);
    gtk_container_add(GTK_CONTAINER(w.window), w.entry);
    auto onChanged = +[](GtkEditable* entry, gpointer) noexcept {
        platform::log::guardCallback("entry changed",
                                     [&] { line(std::string("text ") + gtk_entry_get_text(GTK_ENTRY(entry))); });
    };
    g_signal_connect(w.entry, "changed", G_CALLBACK(onChanged), nullptr);
    auto onFocus = +[](GObject*, GParamSpec*, gpointer data) noexcept {
        platform::log::guardCallback("entry focus", [&] { checkReady(*static_cast<Window*>(data)); });
    };
    g_signal_connect(w.window, "notify::is-active", G_CALLBACK(onFocus), &w);
    g_signal_connect(w.entry, "notify::has-focus", G_CALLBACK(onFocus), &w);
    g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    gtk_widget_show_all(w.window);
    gtk_widget_grab_focus(w.entry);
    gtk_window_present(GTK_WINDOW(w.window));
    if (clipboard) gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), clipboard, -1);
    checkReady(w);
    gtk_main();
    return 0;
}
