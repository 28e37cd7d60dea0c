#pragma once

#include "ParlixShell/Shell/PlacementAnchor.hpp"
#include "ParlixShell/Shell/PlacementPad.hpp"
#include "ParlixShell/Shell/PlacementRestStyle.hpp"
#include "ParlixShell/Shell/PlacementSideLayout.hpp"
#include "platform/core/JsonFwd.hpp"
#include "platform/ui/Screens.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace parlix {

class I18n;
class Settings;

// Where the island panel sits and how large it rests: the placement settings with their
// defaults and ranges, the sizes they give, the frame on the home display, the rows of the
// placement sub-page and its steppers. The home display is remembered for the life of the
// object (the application keeps one). Screen coordinates are points with y up.
//
// Main thread only; no lock. The settings and strings must outlive it.
class Placement {
public:
    using Anchor = PlacementAnchor;
    using RestStyle = PlacementRestStyle;
    using SideLayout = PlacementSideLayout;
    using Pad = PlacementPad;

    Placement(platform::ui::Screens& screens, const Settings& settings, const I18n& i18n)
        : screens_(screens), settings_(settings), i18n_(i18n) {}

    // The settings, read anew on every call.
    // "island_anchor"; bottomRight when absent, empty or unknown.
    Anchor anchor() const;
    // "island_rest": line for "line", else dot.
    RestStyle rest() const;
    // Column at a side anchor unless "island_side_layout" is "row"; always row at the bottom.
    SideLayout layout() const;
    // "island_gap" or "island_inset" in points, 16 when absent, not clamped.
    std::int64_t gap(std::string_view key) const;
    // "island_pill" clamped to 16..64 (default 36); "island_dot_opacity" clamped to 20..100 (default 75).
    std::int64_t pill() const;
    std::int64_t opacity() const;

    // The painted resting shape: the dot (pill by pill) or the line (52 by 10 at the bottom,
    // 10 by 40 at a side).
    platform::ui::Size restPaint() const;
    // The resting panel around it.
    platform::ui::Size compact() const;

    // The home display: the remembered one while it exists, else the display under the cursor,
    // else the main display, which is then remembered. Absent when there is no display.
    std::optional<platform::ui::Screen> screen();
    // The first display whose frame holds the pointer.
    std::optional<platform::ui::Screen> cursorScreen();
    static std::optional<std::uint32_t> displayID(const platform::ui::Screen& screen);
    // The panel frame for a panel of `size` on the home display, the centred bottom anchor
    // lifted by `lift`, so that the painted shape (inside the margins `pad`) keeps the
    // configured distances from the screen edges; pulled inside the visible area and rounded
    // to whole points. Absent when there is no display.
    std::optional<platform::ui::Rect> frame(platform::ui::Size size, double lift, const Pad& pad);

    std::optional<std::uint32_t> homeID() const { return homeID_; }
    void setHomeID(std::optional<std::uint32_t> id) { homeID_ = id; }

    // The rows of the placement sub-page of the settings sheet (a JSON array of row objects).
    platform::Json rows() const;
    // A press of a stepper: `value` "plus" or "minus" moves the setting `key` one step within
    // its range and stores it. Absent for a key that is no stepper; false when nothing changed;
    // true when a new value was stored. `value` may be null (no value).
    static std::optional<bool> apply(Settings& settings, std::string_view key, const platform::Json* value);

private:
    platform::ui::Screens& screens_;
    const Settings& settings_;
    const I18n& i18n_;
    std::optional<std::uint32_t> homeID_;
};

} // namespace parlix
