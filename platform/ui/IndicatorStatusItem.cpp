#include "platform/ui/IndicatorStatusItem.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/ui/GtkMenuBuilder.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace platform::ui {
namespace {

constexpr const char* fallbackIcon = "audio-input-microphone";

} // namespace

struct IndicatorStatusItem::Native {
    glib::ObjectPtr<AppIndicator> indicator;
    glib::ObjectPtr<GtkWidget> menu;
};

IndicatorStatusItem::IndicatorStatusItem() : native_(std::make_unique<Native>()) {}

IndicatorStatusItem::~IndicatorStatusItem() = default;

void IndicatorStatusItem::setAutosaveName(const std::string& name) {
    if (native_->indicator) return;
    native_->indicator.reset(app_indicator_new(name.c_str(), fallbackIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    apply();
}

// Everything set before the indicator existed; afterwards each setter hands the indicator only
// what it changed, so the menu is exported to the tray host once per setMenu() and not again
// for every title change (the tray re-reads and redraws a menu it is handed).
void IndicatorStatusItem::apply() {
    applyIcon();
    applyLabel();
    applyMenu();
    applyStatus();
}

void IndicatorStatusItem::applyIcon() {
    if (auto* indicator = native_->indicator.get())
        app_indicator_set_icon_full(indicator, image_ ? image_->c_str() : fallbackIcon, title_.c_str());
}

void IndicatorStatusItem::applyLabel() {
    if (auto* indicator = native_->indicator.get()) app_indicator_set_label(indicator, title_.c_str(), title_.c_str());
}

void IndicatorStatusItem::applyMenu() {
    if (auto* indicator = native_->indicator.get(); indicator && native_->menu)
        app_indicator_set_menu(indicator, GTK_MENU(native_->menu.get()));
}

void IndicatorStatusItem::applyStatus() {
    if (auto* indicator = native_->indicator.get())
        app_indicator_set_status(indicator, visible_ ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

void IndicatorStatusItem::setVisible(bool visible) {
    visible_ = visible;
    applyStatus();
}

bool IndicatorStatusItem::isVisible() const {
    if (!native_->indicator) return visible_;
    return app_indicator_get_status(native_->indicator.get()) != APP_INDICATOR_STATUS_PASSIVE;
}

void IndicatorStatusItem::setMenu(const Menu& menu) {
    native_->menu.reset(buildGtkMenu(menu));
    applyMenu();
}

void IndicatorStatusItem::setImage(const std::optional<std::filesystem::path>& image) {
    image_ = image;
    applyIcon();
}

void IndicatorStatusItem::setTitle(const std::string& title) {
    if (title == title_) return;
    title_ = title;
    applyLabel();
}

} // namespace platform::ui
