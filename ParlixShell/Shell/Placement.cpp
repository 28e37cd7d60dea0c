/*
 * Turns the stored island settings into the panel's size and place on a display, and lists and
 * changes those settings for a sheet. The accessors read the settings again at each call, so a
 * change takes effect the next time compact() or frame() is asked. Between calls only the home
 * display is remembered here, set by screen(). rows() offers just the settings that matter for the
 * current anchor and rest style, and apply() carries out the plus and minus presses of the stepper
 * rows.
 */
#include "ParlixShell/Shell/Placement.hpp"

#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Shell/SheetRow.hpp"
#include "platform/core/Json.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace parlix {
namespace {

using platform::ui::Rect;
using platform::ui::Screen;
using platform::ui::Size;

constexpr std::int64_t defaultGap = 16;     // pt
constexpr std::int64_t defaultPill = 36;    // pt
constexpr std::int64_t defaultOpacity = 75; // %

// A stepper's setting: its step and the range it is kept in.
struct Stepper {
    std::string_view key;
    // Used when the setting is not stored.
    std::int64_t fallback;
    std::int64_t low;
    std::int64_t high;
    std::int64_t step;
    bool clampedRead; // the current value is read clamped to the range
};

// The ranges of the last two entries have to agree with the clamps in pill() and opacity(), else a
// press could store a value that the reader then changes.
constexpr Stepper steppers[] = {
    {"island_gap", defaultGap, 0, 240, 1, false},
    {"island_inset", defaultGap, 0, 240, 1, false},
    {"island_pill", defaultPill, 16, 64, 1, true},
    {"island_dot_opacity", defaultOpacity, 20, 100, 5, true},
};

// The next value, or nothing when the press would leave the value where it is. A value
// already at the bound it moves towards stays; for the clamped steppers a stored value beyond
// the bound counts as at it, for the others only the bound itself does.
std::optional<std::int64_t> stepped(const Stepper& stepper, std::int64_t stored, std::int64_t delta) {
    // A stored value far beyond the range moves as one just beyond it would, without overflowing.
    const auto reach = delta < 0 ? -delta : delta;
    // With range 0 to 240 and step 1, a stored 300 is taken as 241. Minus then gives 240, and plus
    // gives 242, which is cut to 240 below.
    auto current = stepper.clampedRead ? std::clamp(stored, stepper.low, stepper.high)
                                       : std::clamp(stored, stepper.low - reach, stepper.high + reach);
    auto next = current + delta;
    // Reached from either side: a stored 1 going down lands on 0 here, and so does a stored -5
    // going up, since it is first taken as -1.
    if (next <= stepper.low) {
        bool atBound = stepper.clampedRead ? stored <= stepper.low : stored == stepper.low;
        return atBound ? std::nullopt : std::optional(stepper.low);
    }
    // Landing exactly on the upper bound is an ordinary step and returns below. Only overshooting
    // is cut, as when an opacity of 98 plus 5 becomes 100.
    if (next > stepper.high) {
        bool atBound = stepper.clampedRead ? stored >= stepper.high : stored == stepper.high;
        return atBound ? std::nullopt : std::optional(stepper.high);
    }
    return next;
}

// The start of a span of `length` pulled inside [low, high] (at `low` when it does not fit),
// rounded to a whole point, halves away from zero.
double clampSpan(double start, double length, double low, double high) {
    // A span of 400 starting at 1900 within 0 to 1920 is pulled back to 1520. When the span is
    // longer than the range, the inner max turns the upper limit into low, so low wins.
    return std::round(std::min(std::max(low, high - length), std::max(start, low)));
}

// Each raw value doubles as the option's stored text and as the end of its label key, so a new
// option also needs a text under labelPrefix.
SheetRow chips(const I18n& i18n, std::string key, std::string value, std::initializer_list<std::string_view> raws,
               const std::string& labelPrefix) {
    SheetRow row;
    row.key = std::move(key);
    row.chips = true;
    row.value = std::move(value);
    for (auto raw : raws)
        row.options.push_back({std::string(raw), i18n.t(labelPrefix + std::string(raw))});
    return row;
}

SheetRow stepperRow(const I18n& i18n, std::string key, const std::string& titleKey, std::string valueLabel) {
    SheetRow row;
    row.key = std::move(key);
    row.title = i18n.t(titleKey);
    // These are the two words apply() accepts as a press.
    row.acts = {"minus", "plus"};
    row.valueLabel = std::move(valueLabel);
    return row;
}

} // namespace

// A missing or unknown stored text gives the bottom right corner.
Placement::Anchor Placement::anchor() const {
    return placementAnchorFromRawValue(settings_.string("island_anchor", "")).value_or(Anchor::bottomRight);
}

Placement::RestStyle Placement::rest() const {
    return settings_.string("island_rest", "") == "line" ? RestStyle::line : RestStyle::dot;
}

// The stored choice counts only at a side anchor, where anything but "row" means a column. The
// bottom anchors are always a row.
Placement::SideLayout Placement::layout() const {
    if (!isSideAnchor(anchor())) return SideLayout::row;
    return settings_.string("island_side_layout", "") == "row" ? SideLayout::row : SideLayout::column;
}

std::int64_t Placement::gap(std::string_view key) const {
    // Read unclamped, but a value no screen could hold (2^63 - 1 from a hand-edited file) is
    // no setting at all: the default.
    constexpr std::int64_t farthest = 1 << 16; // points
    const auto value = settings_.integer(key, defaultGap);
    return value >= -farthest && value <= farthest ? value : defaultGap;
}

std::int64_t Placement::pill() const {
    return std::clamp<std::int64_t>(settings_.integer("island_pill", defaultPill), 16, 64);
}

std::int64_t Placement::opacity() const {
    return std::clamp<std::int64_t>(settings_.integer("island_dot_opacity", defaultOpacity), 20, 100);
}

Size Placement::restPaint() const {
    if (rest() == RestStyle::dot) {
        auto side = static_cast<double>(pill());
        return {side, side};
    }
    return isSideAnchor(anchor()) ? Size{10, 40} : Size{52, 10};
}

// The panel's size at rest: the painted shape plus a margin. A dot of 36 in a row gives 44 by 48,
// because the height adds 20 - 18 = 2 above the usual 10. From a dot of 40 up that extra part is
// zero.
Size Placement::compact() const {
    auto paint = restPaint();
    if (layout() == SideLayout::column) return {paint.width + 8, paint.height + 8};
    if (rest() == RestStyle::line) return {paint.width + 8, std::ceil(paint.height + 10)};
    auto side = static_cast<double>(pill());
    return {side + 8, std::ceil(std::max(20 - side / 2, 0.0) + side + 10)};
}

std::optional<std::uint32_t> Placement::displayID(const Screen& screen) { return screen.number; }

// Stays on the remembered display while it is connected, wherever the pointer goes. Once it is
// gone, the display under the pointer is chosen, else the main one, and becomes the new home. With
// no display at all the result is empty and the remembered home is kept.
std::optional<Screen> Placement::screen() {
    auto displays = screens_.screens();
    if (homeID_) {
        for (const auto& display : displays) {
            if (displayID(display) == homeID_) return display;
        }
    }
    auto chosen = cursorScreen();
    if (!chosen) chosen = screens_.mainScreen();
    if (!chosen) return std::nullopt;
    homeID_ = displayID(*chosen);
    return chosen;
}

std::optional<Screen> Placement::cursorScreen() {
    auto mouse = screens_.mouseLocation();
    for (const auto& display : screens_.screens()) {
        if (display.frame.contains(mouse)) return display;
    }
    return std::nullopt;
}

// The pad is the empty margin between the panel's edge and what is painted in it. It is taken off
// so that insets and gaps are measured to the paint: with an inset of 16 and a left pad of 4, the
// panel starts 12 from the visible edge.
std::optional<Rect> Placement::frame(Size size, double lift, const Pad& pad) {
    auto home = screen();
    if (!home) return std::nullopt;
    const Rect& full = home->frame;
    const Rect& visible = home->visibleFrame;
    auto place = anchor();
    auto inset = static_cast<double>(gap("island_inset"));

    double x = 0;
    switch (place) {
    // Centred on the full display, not on the visible part, so a dock or bar at one side does not
    // shift it.
    case Anchor::bottom: x = full.minX() + (full.width - size.width) / 2; break;
    case Anchor::bottomLeft:
    case Anchor::leftMiddle: x = visible.minX() + inset - pad.left; break;
    case Anchor::bottomRight:
    case Anchor::rightMiddle: x = visible.maxX() - size.width - inset + pad.right; break;
    }

    double y = 0;
    if (layout() == SideLayout::column) {
        // A column is centred by its whole height, so it grows equally up and down.
        y = visible.midY() - size.height / 2;
    } else if (!isSideAnchor(place)) {
        y = visible.minY() + static_cast<double>(gap("island_gap")) - pad.bottom;
        if (place == Anchor::bottom) y += lift;
    } else {
        // Does not depend on the panel's height: the resting paint is centred and a taller panel
        // extends upwards from the same bottom edge.
        y = visible.midY() - (pad.bottom + restPaint().height / 2);
    }

    return Rect{clampSpan(x, size.width, visible.minX(), visible.maxX()),
                clampSpan(y, size.height, visible.minY(), visible.maxY()), size.width, size.height};
}

platform::Json Placement::rows() const {
    auto place = anchor();
    auto resting = rest();
    std::string anchorRaw(rawValue(place));

    std::vector<SheetRow> list;
    SheetRow back;
    back.key = "island_place_back";
    back.title = i18n_.t("place.back");
    back.action = true;
    back.value = std::string();
    list.push_back(std::move(back));
    list.push_back(
        chips(i18n_, "island_anchor", anchorRaw, {"bottom_left", "bottom", "bottom_right"}, "place.anchor."));
    // The second half of the same setting. Both rows carry the current anchor as value, but it is
    // among the options of only one of them.
    list.push_back(chips(i18n_, "island_anchor", anchorRaw, {"left_middle", "right_middle"}, "place.anchor."));
    list.push_back(chips(i18n_, "island_rest", std::string(rawValue(resting)), {"dot", "line"}, "place.rest."));
    // A side anchor centres the island vertically and frame() ignores the gap there, so the layout
    // choice takes the place of the gap stepper.
    if (isSideAnchor(place)) {
        list.push_back(
            chips(i18n_, "island_side_layout", std::string(rawValue(layout())), {"column", "row"}, "place.side."));
    } else {
        list.push_back(stepperRow(i18n_, "island_gap", "place.gap", std::to_string(gap("island_gap"))));
    }
    // The bottom anchor is centred horizontally and has no use for an inset.
    if (place != Anchor::bottom) {
        list.push_back(stepperRow(i18n_, "island_inset", "place.inset", std::to_string(gap("island_inset"))));
    }
    if (resting == RestStyle::dot)
        list.push_back(stepperRow(i18n_, "island_pill", "place.pill", std::to_string(pill())));
    list.push_back(stepperRow(i18n_, "island_dot_opacity", "place.opacity", std::to_string(opacity()) + " %"));

    auto json = platform::Json::array();
    for (const auto& row : list)
        json.push_back(row.json());
    return json;
}

// Empty means the key is not a stepper's and the caller has to handle it. False means it is one
// but nothing was written, for a malformed press or a value already at its bound. True means a new
// value was stored: plus on an opacity of 75 stores 80.
std::optional<bool> Placement::apply(Settings& settings, std::string_view key, const platform::Json* value) {
    auto stepper = std::find_if(std::begin(steppers), std::end(steppers),
                                [key](const Stepper& entry) { return entry.key == key; });
    if (stepper == std::end(steppers)) return std::nullopt;
    if (!value || !value->is_string()) return false;
    const auto& press = value->get_ref<const std::string&>();
    if (press != "plus" && press != "minus") return false;

    auto delta = press == "plus" ? stepper->step : -stepper->step;
    auto next = stepped(*stepper, settings.integer(stepper->key, stepper->fallback), delta);
    if (!next) return false;
    settings.set(stepper->key, *next);
    return true;
}

} // namespace parlix
