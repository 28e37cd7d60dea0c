/*
 * Turns a Menu value into GTK widgets, calling itself for each submenu. Each connected action is a
 * heap copy owned by its signal connection, so the widgets don't depend on the Menu afterwards;
 * GTK frees the copy through deleteAction() when the connection goes.
 */
#include "platform/ui/GtkMenuBuilder.hpp"

#include "platform/log/CallbackGuard.hpp"

namespace platform::ui {
namespace {

// noexcept because an exception must not unwind through GTK's C frames.
void runAction(GtkMenuItem*, gpointer data) noexcept {
    log::guardCallback("menu item action", [&] { (*static_cast<std::function<void()>*>(data))(); });
}

void deleteAction(gpointer data, GClosure*) noexcept { delete static_cast<std::function<void()>*>(data); }

void fill(GtkWidget* menu, const std::vector<MenuItem>& items) {
    for (const auto& item : items) {
        GtkWidget* entry = nullptr;
        if (item.separator) {
            entry = gtk_separator_menu_item_new();
        } else {
            entry = gtk_menu_item_new_with_label(item.title.c_str());
            // A submenu takes precedence: an item with both a submenu and an action gets no
            // handler.
            if (!item.submenu.empty()) {
                GtkWidget* submenu = gtk_menu_new();
                fill(submenu, item.submenu);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), submenu);
            } else if (item.action) {
                g_signal_connect_data(entry, "activate", G_CALLBACK(runAction), new std::function<void()>(item.action),
                                      deleteAction, GConnectFlags(0));
            } else {
                gtk_widget_set_sensitive(entry, FALSE);
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
}

} // namespace

GtkWidget* buildGtkMenu(const Menu& menu) {
    GtkWidget* widget = gtk_menu_new();
    // Turns the new widget's floating reference into a real one, which the caller must release.
    g_object_ref_sink(widget);
    // A menu with one top-level item and a submenu shows the submenu's items directly.
    if (menu.items.size() == 1 && !menu.items.front().submenu.empty())
        fill(widget, menu.items.front().submenu);
    else
        fill(widget, menu.items);
    // GTK 3 widgets start hidden, so without this the items would be missing from the menu.
    gtk_widget_show_all(widget);
    return widget;
}

} // namespace platform::ui
