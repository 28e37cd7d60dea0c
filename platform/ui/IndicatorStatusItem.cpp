#include "platform/ui/IndicatorStatusItem.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/ui/GtkMenuBuilder.hpp"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

namespace platform::ui {
namespace {

constexpr const char* fallbackIcon = "audio-input-microphone";

// The older tray (XEmbed), where no StatusNotifierItem host runs. AppIndicator's own fallback
// renames its tray icon once the icon is realized, which hides and re-shows the embedded window
// and costs a GDK critical at every start; this one names nothing. Off X11 there is no such
// tray (GtkStatusIcon there only logs criticals), so no fallback is made and the indicator
// waits for a host. GtkStatusIcon is deprecated, and the only way to that tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void showIndicatorIn(AppIndicator* indicator, GtkStatusIcon* icon) {
    const char* name = app_indicator_get_icon(indicator);
    if (name && g_path_is_absolute(name))
        gtk_status_icon_set_from_file(icon, name);
    else
        gtk_status_icon_set_from_icon_name(icon, name ? name : fallbackIcon);
    gtk_status_icon_set_visible(icon, app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
}

void onNewIcon(AppIndicator* indicator, gpointer icon) noexcept {
    showIndicatorIn(indicator, static_cast<GtkStatusIcon*>(icon));
}

void onNewStatus(AppIndicator* indicator, const gchar*, gpointer icon) noexcept {
    showIndicatorIn(indicator, static_cast<GtkStatusIcon*>(icon));
}

// Either button opens the indicator's menu, as the indicator's own fallback does.
void popUpMenu(gpointer indicator) {
    if (GtkMenu* menu = app_indicator_get_menu(static_cast<AppIndicator*>(indicator)))
        gtk_menu_popup_at_pointer(menu, nullptr);
}

void onActivate(GtkStatusIcon*, gpointer indicator) noexcept { popUpMenu(indicator); }

void onPopupMenu(GtkStatusIcon*, guint, guint, gpointer indicator) noexcept { popUpMenu(indicator); }

GtkStatusIcon* makeTrayIcon(AppIndicator* indicator) noexcept {
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return nullptr;
    GtkStatusIcon* icon = gtk_status_icon_new();
    if (const char* title = app_indicator_get_title(indicator)) gtk_status_icon_set_title(icon, title);
    g_signal_connect(indicator, "new-icon", G_CALLBACK(onNewIcon), icon);
    g_signal_connect(indicator, "new-status", G_CALLBACK(onNewStatus), icon);
    g_signal_connect(icon, "activate", G_CALLBACK(onActivate), indicator);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(onPopupMenu), indicator);
    showIndicatorIn(indicator, icon);
    return icon;
}

// A host appeared: the tray icon goes.
void dropTrayIcon(AppIndicator* indicator, GtkStatusIcon* icon) noexcept {
    g_signal_handlers_disconnect_by_data(indicator, icon);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void useOwnTray(gpointer klass, gpointer) noexcept {
    auto* indicator = static_cast<AppIndicatorClass*>(klass);
    indicator->fallback = makeTrayIcon;
    indicator->unfallback = dropTrayIcon;
}

// AppIndicator with the fallback above.
GType trayIndicatorType() {
    static const GType type =
        g_type_register_static_simple(APP_INDICATOR_TYPE, "ParlixTrayIndicator", sizeof(AppIndicatorClass), useOwnTray,
                                      sizeof(AppIndicator), nullptr, GTypeFlags{});
    return type;
}

AppIndicator* makeIndicator(const std::string& id) {
    auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
    const GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    auto* indicator = static_cast<AppIndicator*>(g_object_new(
        trayIndicatorType(), "id", id.c_str(), "category", category->value_nick, "icon-name", fallbackIcon, nullptr));
    g_type_class_unref(categories);
    return indicator;
}

} // namespace

struct IndicatorStatusItem::Native {
    glib::ObjectPtr<AppIndicator> indicator;
    glib::ObjectPtr<GtkWidget> menu;
};

IndicatorStatusItem::IndicatorStatusItem() : native_(std::make_unique<Native>()) {}

IndicatorStatusItem::~IndicatorStatusItem() = default;

void IndicatorStatusItem::setAutosaveName(const std::string& name) {
    if (native_->indicator) return;
    native_->indicator.reset(makeIndicator(name));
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
