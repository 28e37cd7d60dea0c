// The island's geometry: its size in each state, placing it, growing at once and shrinking
// after a calm, the home display, click-through and the anchor push.
#include "ParlixShell/Shell/Island.hpp"

#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Shell/PageCall.hpp"

#include <algorithm>

namespace parlix {
namespace {

using platform::ui::Size;

// Reads the computed look of the resting shape, for the log.
constexpr const char* pillProbe = "(function(){var p=document.getElementById('pill');var s=getComputedStyle(p);"
                                  "return document.body.className+' | '+s.width+'×'+s.height+' r='+s.borderRadius;})()";

// Slack around the painted shape within which the panel takes the pointer, in points.
constexpr double hitSlack = 6;
// Ticks the resting pointer spends on another display before the island follows it (1.5 s).
constexpr int awayTicksToMove = 45;

bool sameDisplay(const platform::ui::Screen& a, const platform::ui::Screen& b) {
    if (a.number && b.number) return *a.number == *b.number;
    return a.frame == b.frame;
}

} // namespace

double Island::expandedHeight() const {
    return placement_.layout() == Placement::SideLayout::column ? measuredExpandedHeight_ : expandedRowHeight;
}

double Island::sheetHeightNow() const {
    // A sheet whose rows need more than the fixed height grows the panel, so that no row is cut
    // at its edge (the sheet scrolls only where the screen cannot hold it).
    if (placement_.layout() != Placement::SideLayout::column) return std::max(sheetHeight, measuredSheetHeight_);
    return std::max({sheetHeight, measuredSheetHeight_, measuredExpandedHeight_});
}

Size Island::sheetSize() const { return {std::max(sheetWidth_, measuredExpanded_), sheetHeightNow()}; }

Size Island::restSize() const {
    if (!recorder_.isOpen() && !isExpanded_ && islandState_ == "idle" && hintWidth_ <= 0) return placement_.compact();
    // A hint that wraps to several lines needs more height than the dock.
    double height = hintWidth_ > 0 ? std::max(expandedHeight(), hintHeight_) : expandedHeight();
    return {std::max({hintWidth_, measuredExpanded_, capsuleWidth_}), height};
}

void Island::place(Size size) {
    if (!panel_) return;
    auto frame = placement_.frame(size, sibling_ ? siblingLift : 0, paintPad_);
    if (!frame) return;
    panel_->setFrame(*frame);
    web_->setFrame({0, 0, size.width, size.height});
    pushAnchor();
}

void Island::fit(Size target) {
    if (!panel_) return;
    auto current = panel_->frame().size();
    if (current.width < target.width || current.height < target.height) {
        if (collapseWork_) collapseWork_->cancel();
        collapseWork_.reset();
        place(target);
    } else if (current != target) {
        scheduleShrink();
    }
}

void Island::scheduleShrink() {
    if (collapseWork_) collapseWork_->cancel();
    collapseWork_ = deps_.desktop.mainQueue.postAfter(shrinkDelay, weakly([this] {
                                                          collapseWork_.reset();
                                                          if (sheetOpen_ || !panel_) return;
                                                          auto target = restSize();
                                                          if (target != panel_->frame().size()) place(target);
                                                      }));
}

void Island::growForCapsule(double width) {
    if (sheetOpen_ || !panel_) return;
    if (!recorder_.isOpen() && islandState_ == "idle") return;
    capsuleWidth_ = std::max(capsuleWidth_, width);
    if (width > panel_->frame().width) place({width, expandedHeight()});
}

void Island::showState(const std::string& state) {
    islandState_ = state;
    if (state == "idle") capsuleWidth_ = 0;
    // State names are fixed words of the page and go in apostrophes as they are.
    evaluate(PageCall::call("setState", {"'" + state + "'"}));
    if (!sheetOpen_) fit(restSize());
}

void Island::pushAnchor() {
    std::string anchor(rawValue(placement_.anchor()));
    auto pill = placement_.pill();
    auto opacity = std::to_string(placement_.opacity());
    std::string rest(rawValue(placement_.rest()));
    std::string layout(rawValue(placement_.layout()));

    auto key = anchor + ":" + std::to_string(pill) + ":" + opacity + ":" + rest + ":" + layout;
    if (key == sentAnchor_) return;
    sentAnchor_ = key;
    evaluate(PageCall::call("setAnchor", {PageCall::quoted(anchor), PageCall::integer(pill),
                                          PageCall::twoDecimals(static_cast<double>(placement_.opacity()) / 100),
                                          PageCall::quoted(rest), PageCall::quoted(layout)}));

    deps_.desktop.mainQueue.postAfter(
        probeDelay, weakly([this, opacity, rest, layout] {
            if (!ready_ || !web_) return;
            web_->evaluateJavaScript(pillProbe, [this, alive = std::weak_ptr<int>(alive_), opacity, rest,
                                                 layout](const platform::ui::ScriptResult& result) {
                if (!alive.lock()) return;
                std::string answer = result.error   ? "ОШИБКА " + *result.error
                                     : result.value ? *result.value
                                                    : std::string("нет ответа");
                say("посадка островка: " + std::string(rawValue(placement_.anchor())) + ", кружок " +
                    std::to_string(placement_.pill()) + ", прозрачность " + opacity + " %, покой " + rest +
                    ", раскладка " + layout + " → " + loggable(answer));
            });
        }));
}

void Island::followCursorScreen(bool cursorInside) {
    auto under = placement_.cursorScreen();
    if (cursorInside || sheetOpen_ || capture_.phase() != CapturePhase::idle || !under) {
        awayTicks_ = 0;
        return;
    }
    auto home = placement_.screen();
    if (home && sameDisplay(*home, *under)) {
        awayTicks_ = 0;
        return;
    }
    if (++awayTicks_ < awayTicksToMove) return;
    awayTicks_ = 0;
    auto number = Placement::displayID(*under);
    if (!number || number == placement_.homeID()) return;
    placement_.setHomeID(number);
    say("островок переехал на соседний монитор — курсор там 1 с");
    place(restSize());
}

void Island::updateClickThrough(platform::ui::Point local) {
    bool ignores = true;
    if (sheetOpen_) {
        ignores = false;
    } else if (hitRect_) {
        const auto& hit = *hitRect_;
        bool over = local.x >= hit.minX() - hitSlack && local.x <= hit.maxX() + hitSlack &&
                    local.y >= hit.minY() - hitSlack && local.y <= hit.maxY() + hitSlack;
        ignores = !over;
    }
    if (ignores == clickThrough_) return;
    clickThrough_ = ignores;
    if (panel_) panel_->setIgnoresMouseEvents(ignores);
}

} // namespace parlix
