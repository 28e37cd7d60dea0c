/*
 * Shows a blocking question dialog with the caller's buttons and turns GTK's response into a
 * button number, counted from firstButton in the order of request.buttons.
 */
#include "platform/ui/DesktopModalAlert.hpp"

#include "platform/ui/GtkRuntime.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace platform::ui {

int DesktopModalAlert::run(const AlertRequest& request) {
    requireGtk();
    struct Destroyer {
        void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
    };
    // The texts are given as plain text, never as markup.
    std::unique_ptr<GtkWidget, Destroyer> dialog(gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", request.message.c_str()));
    if (!request.informativeText.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog.get()), "%s",
                                                 request.informativeText.c_str());
    // The index becomes the response id, so the third button answers firstButton + 2.
    for (std::size_t i = 0; i < request.buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog.get()), request.buttons[i].c_str(), firstButton + static_cast<int>(i));
    if (!request.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), firstButton);
    gtk_window_set_keep_above(GTK_WINDOW(dialog.get()), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog.get()), GTK_WIN_POS_CENTER);
    int answer = gtk_dialog_run(GTK_DIALOG(dialog.get()));
    // GTK's own responses, such as the one for closing the window, are negative; whatever lies
    // below firstButton is reported as -1, meaning that no button was chosen.
    return answer >= firstButton ? answer : -1;
}

} // namespace platform::ui
