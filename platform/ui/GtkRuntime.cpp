#include "platform/ui/GtkRuntime.hpp"

#include "platform/core/PlatformError.hpp"

#include <gtk/gtk.h>

#include <clocale>

namespace platform::ui {
namespace {

// What GTK's own start-up would do, minus the numeric category. GTK must not set the locale
// itself, and it may be told so only before its first initialisation.
void takeUserLocaleButNumbers() {
    gtk_disable_setlocale();
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
}

} // namespace

bool startGtk() {
    static bool tried = false;
    static bool ready = false;
    if (!tried) takeUserLocaleButNumbers();
    tried = true;
    // gtk_init_check may be retried until it succeeds, e.g. once a display appears.
    if (!ready) ready = gtk_init_check(nullptr, nullptr);
    return ready;
}

void requireGtk() {
    if (!startGtk()) {
        throw PlatformError(uiErrorDomain, 1, {{ErrorKey::localizedDescription, noDisplayDescription}});
    }
}

} // namespace platform::ui
