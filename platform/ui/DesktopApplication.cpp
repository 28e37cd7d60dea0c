/*
 * Runs the GTK main loop and ends it once the delegate agrees. Signals reach terminate() through a
 * Shared block, which the panels' right-click callbacks also use to find the current main menu.
 * The application owns that block and the panels refer to it weakly, so a right click on a panel
 * that outlives the application does nothing. A delegate must be set, by run() or setDelegate(),
 * before terminate() has any effect.
 */
#include "platform/ui/DesktopApplication.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/log/CallbackGuard.hpp"
#include "platform/ui/DesktopPanel.hpp"
#include "platform/ui/GtkMenuBuilder.hpp"

#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>

namespace platform::ui {

// What the application shares with its panels and callbacks: the main menu and the loop.
struct DesktopApplication::Shared {
    glib::ObjectPtr<GtkWidget> mainMenu;
    glib::MainLoopPtr loop; // while run() runs
    // Set to null by the destructor, so onSignal() checks it before use.
    DesktopApplication* owner = nullptr;
};

namespace {

// SIGINT, SIGTERM and SIGHUP: asks the delegate like the quit item does (its termination hooks
// run here, on the main loop).
gboolean onSignal(gpointer data) noexcept {
    // An exception leaving this noexcept function would end the process, so the work runs inside
    // the guard.
    log::guardCallback("termination signal handler", [&] {
        auto* shared = static_cast<DesktopApplication::Shared*>(data);
        if (shared->owner) shared->owner->terminate();
    });
    // The source stays installed because the delegate may refuse, and the next signal must ask
    // again.
    return G_SOURCE_CONTINUE;
}

gboolean onLaunched(gpointer data) noexcept {
    log::guardCallback("application launch",
                       [&] { static_cast<ApplicationDelegate*>(data)->applicationDidFinishLaunching(); });
    return G_SOURCE_REMOVE;
}

void onAboutResponse(GtkDialog* dialog, gint, gpointer) noexcept { gtk_widget_destroy(GTK_WIDGET(dialog)); }

} // namespace

DesktopApplication::DesktopApplication(std::optional<std::filesystem::path> icon)
    : icon_(std::move(icon)), shared_(std::make_shared<Shared>()) {
    shared_->owner = this;
    // Every window of the application (the history window, dialogs) carries its icon.
    if (icon_) gtk_window_set_default_icon_from_file(icon_->c_str(), nullptr);
}

DesktopApplication::~DesktopApplication() { shared_->owner = nullptr; }

void DesktopApplication::run(ApplicationDelegate& delegate) {
    delegate_ = &delegate;
    // These sources hold a plain pointer to Shared, so they are removed below before run()
    // returns.
    std::vector<guint> sources;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sources.push_back(g_unix_signal_add(signal, onSignal, shared_.get()));
    shared_->loop.reset(g_main_loop_new(nullptr, FALSE));
    g_idle_add(onLaunched, &delegate);
    // A delegate set earlier may already have agreed to end. No loop existed then to quit, so the
    // flag is what keeps this one from starting.
    if (!terminated_) g_main_loop_run(shared_->loop.get());
    shared_->loop.reset();
    for (auto source : sources)
        g_source_remove(source);
}

void DesktopApplication::terminate() {
    if (terminated_ || !delegate_) return;
    // Both cancel and later leave the loop running; after later, terminate() has to be called
    // again to end it.
    if (delegate_->applicationShouldTerminate() != TerminateReply::now) return;
    terminated_ = true;
    if (shared_->loop) g_main_loop_quit(shared_->loop.get());
}

// Panels look the menu up at each right click, so a new menu also serves panels made earlier.
void DesktopApplication::setMainMenu(const Menu& menu) { shared_->mainMenu.reset(buildGtkMenu(menu)); }

void DesktopApplication::activateIgnoringOtherApps() {
    // Nothing to raise: every window of the application is presented by itself.
}

void DesktopApplication::showAboutPanel(const std::string& applicationName) {
    GtkWidget* about = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), applicationName.c_str());
    if (icon_) {
        if (glib::ObjectPtr<GdkPixbuf> logo(gdk_pixbuf_new_from_file_at_size(icon_->c_str(), 64, 64, nullptr)); logo)
            gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(about), logo.get());
    }
    gtk_window_set_keep_above(GTK_WINDOW(about), TRUE);
    g_signal_connect(about, "response", G_CALLBACK(onAboutResponse), nullptr);
    gtk_window_present(GTK_WINDOW(about));
}

std::unique_ptr<Panel> DesktopApplication::makePanel(const Rect& contentRect, const PanelStyle& style) {
    std::weak_ptr<Shared> shared = shared_;
    return std::make_unique<DesktopPanel>(contentRect, style, [shared](void* event) {
        auto alive = shared.lock();
        if (alive && alive->mainMenu)
            gtk_menu_popup_at_pointer(GTK_MENU(alive->mainMenu.get()), static_cast<const GdkEvent*>(event));
    });
}

} // namespace platform::ui
