#include "platform/ui/GtkRuntime.hpp"

#include "platform/core/PlatformError.hpp"

#include <gtk/gtk.h>

namespace platform::ui {

void requireGtk() {
    // gtk_init_check may be retried until it succeeds, e.g. once a display appears.
    static bool ready = false;
    if (!ready) ready = gtk_init_check(nullptr, nullptr);
    if (!ready) {
        throw PlatformError(uiErrorDomain, 1, {{ErrorKey::localizedDescription, noDisplayDescription}});
    }
}

} // namespace platform::ui
