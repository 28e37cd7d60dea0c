#pragma once

#include "platform/ui/ScreenSpace.hpp"
#include "platform/ui/Screens.hpp"

namespace platform::ui {

// The displays of a GTK desktop: GDK's monitors, each with its geometry as the frame and its
// work area (without panels and docks) as the visible frame, numbered from 1 in GDK's order,
// and the pointer of the default seat. On Wayland the pointer is known only over this
// application's own windows. Main (GTK) thread only; GTK must be initialised.
class DesktopScreens final : public Screens {
public:
    std::vector<Screen> screens() override;
    std::optional<Screen> mainScreen() override;
    Point mouseLocation() override;

    // The conversion for the current display layout.
    static ScreenSpace space();
};

} // namespace platform::ui
