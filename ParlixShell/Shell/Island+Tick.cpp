// The tick: once a second the trigger re-arm and the sibling watch; on every tick the hover
// that expands and folds the island and tells the page where the pointer is.
#include "ParlixShell/Shell/Island.hpp"

#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Shell/PageCall.hpp"

#include <algorithm>
#include <cmath>

namespace parlix {
namespace {

constexpr std::int64_t ticksPerSecond = 30;
// The hover area around the panel's frame, in points.
constexpr double hoverSideMargin = 24;
constexpr double hoverVerticalMargin = 14;

} // namespace

void Island::tick() {
    if (!ready_) return;
    if (++tickCount_ % ticksPerSecond == 0) onceASecond();
    if (!panel_) return;

    auto mouse = deps_.desktop.screens.mouseLocation();
    auto frame = panel_->frame();
    bool near = mouse.x >= frame.minX() - hoverSideMargin && mouse.x <= frame.maxX() + hoverSideMargin &&
                mouse.y >= frame.minY() - hoverVerticalMargin;
    bool inside = near && mouse.y <= frame.maxY() + hoverVerticalMargin;

    if (!inside) {
        if (isExpanded_) {
            isExpanded_ = false;
            collapse();
        } else {
            followCursorScreen(false);
        }
        leave();
        return;
    }
    if (!isExpanded_) {
        isExpanded_ = true;
        expand();
    } else {
        followCursorScreen(true);
    }
    track(mouse, frame);
}

void Island::onceASecond() {
    // The permission may come after start-up: the trigger then starts listening once.
    if (trigger_ && !trigger_->isListening() && deps_.desktop.accessibility.isProcessTrusted()) {
        trigger_->apply(deps_.settings.currentTrigger());
        trigger_->start();
        if (trigger_->isListening()) flash(deps_.i18n.t("trigger.ready"));
    }
    watchSibling();
}

void Island::watchSibling() {
    auto running = deps_.desktop.runningApplications.identifiers();
    bool found = std::find(running.begin(), running.end(), siblingIdentifier) != running.end();
    if (found == sibling_) return;
    sibling_ = found;
    say(found ? "рабочая версия запущена — поднимаюсь над ней" : "рабочая версия закрыта — встаю на своё место");
    place(restSize());
}

void Island::collapse() {
    evaluate(PageCall::call("setExpanded", {"false"}));
    scheduleShrink();
    say("наведение: свернулся");
    followCursorScreen(false);
}

void Island::expand() {
    if (collapseWork_) collapseWork_->cancel();
    collapseWork_.reset();
    if (sheetOpen_)
        place(sheetSize());
    else
        place(restSize());
    evaluate(PageCall::call("setExpanded", {"true"}));
    say("наведение: раскрылся, ширина " + std::to_string(static_cast<std::int64_t>(measuredExpanded_)));
    awayTicks_ = 0;
}

void Island::leave() {
    if (!lastHot_) return;
    lastHot_.reset();
    evaluate(PageCall::call("setHot", {"-1", "-1"}));
    if (!clickThrough_) {
        clickThrough_ = true;
        panel_->setIgnoresMouseEvents(true);
    }
}

void Island::track(platform::ui::Point mouse, const platform::ui::Rect& frame) {
    // Page coordinates: from the panel's left edge and down from its top edge.
    platform::ui::Point local{mouse.x - frame.minX(), frame.height - (mouse.y - frame.minY())};
    std::pair<std::int64_t, std::int64_t> rounded{std::llround(local.x), std::llround(local.y)};
    if (lastHot_ != rounded) {
        lastHot_ = rounded;
        evaluate(PageCall::call("setHot", {PageCall::integer(static_cast<std::int64_t>(local.x)),
                                           PageCall::integer(static_cast<std::int64_t>(local.y))}));
    }
    updateClickThrough(local);
}

} // namespace parlix
