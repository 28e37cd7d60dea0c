/*
 * Answers where the displays and the pointer are by asking GDK afresh on each call, so no layout
 * is cached between calls. The coordinates GDK gives go through a ScreenSpace built from the
 * primary monitor, which keeps frames, work areas and the pointer in one coordinate system. The
 * main screen is simply the front of the screen list, so the ordering done while building that
 * list decides it. Without a display the results are empty or default values.
 */
#include "platform/ui/DesktopScreens.hpp"

#include <gtk/gtk.h>

namespace platform::ui {
namespace {

Rect rectOf(const GdkRectangle& area) {
    return {double(area.x), double(area.y), double(area.width), double(area.height)};
}

// GDK may report no primary monitor, so the first one stands in; null only when there are no
// monitors at all.
GdkMonitor* primaryOf(GdkDisplay* display) {
    if (auto* primary = gdk_display_get_primary_monitor(display)) return primary;
    return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

Screen screenOf(GdkMonitor* monitor, std::uint32_t number, const ScreenSpace& space) {
    GdkRectangle geometry;
    GdkRectangle workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    return {space.toScreen(rectOf(geometry)), space.toScreen(rectOf(workarea)), number};
}

} // namespace

// The conversion hangs on the bottom edge of the primary monitor: y 0 and height 1080 give 1080.
ScreenSpace DesktopScreens::space() {
    auto* display = gdk_display_get_default();
    auto* primary = display ? primaryOf(display) : nullptr;
    if (!primary) return {};
    GdkRectangle geometry;
    gdk_monitor_get_geometry(primary, &geometry);
    return {double(geometry.y + geometry.height)};
}

std::vector<Screen> DesktopScreens::screens() {
    std::vector<Screen> list;
    auto* display = gdk_display_get_default();
    if (!display) return list;
    auto layout = space();
    auto* primary = primaryOf(display);
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        auto* monitor = gdk_display_get_monitor(display, i);
        // The number follows GDK's index, not the place in the list: with the second of three
        // monitors primary, the list is numbered 2, 1, 3.
        auto screen = screenOf(monitor, static_cast<std::uint32_t>(i + 1), layout);
        // The main display first, as the interface promises.
        if (monitor == primary)
            list.insert(list.begin(), screen);
        else
            list.push_back(screen);
    }
    return list;
}

std::optional<Screen> DesktopScreens::mainScreen() {
    auto list = screens();
    if (list.empty()) return std::nullopt;
    return list.front();
}

Point DesktopScreens::mouseLocation() {
    auto* display = gdk_display_get_default();
    auto* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Each step above passes null on, so one check covers a missing display, seat or pointer.
    if (!pointer) return {};
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return space().toScreen(Point{double(x), double(y)});
}

} // namespace platform::ui
