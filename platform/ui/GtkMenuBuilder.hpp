#pragma once

#include "platform/ui/Menu.hpp"

#include <gtk/gtk.h>

namespace platform::ui {

// Builds a GtkMenu from a menu: titled items with an action run it when activated, items
// without one are shown greyed out, separators become separator lines and submenus nest.
// The returned menu holds a reference the caller owns (g_object_ref_sink'ed). Main thread only.
GtkWidget* buildGtkMenu(const Menu& menu);

} // namespace platform::ui
