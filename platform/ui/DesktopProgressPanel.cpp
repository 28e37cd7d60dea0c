/*
 * Shows a fixed-layout progress window whose widgets, actions and pulse timer live in one heap
 * block. Buttons and the close handler call the stored actions through pointers into that block,
 * so it must stay in place while the window exists. Closing or hiding leaves the window intact for
 * another present(). The bar either shows a fraction from setValue() or moves back and forth on a
 * timer; for the latter, setIndeterminate(true) must come before setAnimating(true).
 */
#include "platform/ui/DesktopProgressPanel.hpp"

#include "platform/glib/GLibHandles.hpp"
#include "platform/log/CallbackGuard.hpp"
#include "platform/ui/GtkRuntime.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <string>

namespace platform::ui {
namespace {
constexpr double normalTextPoints = 13;
} // namespace

struct DesktopProgressPanel::Widgets {
    Content content;
    Actions actions;
    glib::ObjectPtr<GtkWidget> window; // kept until the panel object goes, however often it is closed
    GtkWidget* status = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* resume = nullptr;
    bool indeterminate = false;
    bool centred = false;
    guint pulseTimer = 0;

    // Frames are given from the bottom left; GTK places children from the top left.
    void place(GtkWidget* fixed, GtkWidget* child, const Frame& frame) const {
        // The vertical position is flipped: in content 160 high, a child with y 20 and height 30
        // lands 160 - 20 - 30 = 110 below the top. Fractions are cut off.
        gtk_widget_set_size_request(child, static_cast<int>(frame.width), static_cast<int>(frame.height));
        gtk_fixed_put(GTK_FIXED(fixed), child, static_cast<int>(frame.x),
                      static_cast<int>(content.height - frame.y - frame.height));
    }

    GtkWidget* label(GtkWidget* fixed, const Label& spec) const {
        GtkWidget* widget = gtk_label_new(spec.text.c_str()); // plain text, never markup
        gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
        gtk_label_set_xalign(GTK_LABEL(widget), 0);
        gtk_label_set_yalign(GTK_LABEL(widget), 0);
        // Keeps a long text from asking for a wide line of its own; the width from the frame's
        // size request decides where it wraps.
        gtk_label_set_max_width_chars(GTK_LABEL(widget), 1);
        // A size of 0 or less keeps the theme's text size. Otherwise 13 gives a scale of 1, and 26
        // gives 2.
        if (spec.fontSize > 0) {
            PangoAttrList* attributes = pango_attr_list_new();
            // Sizes are meant for a desktop whose normal text is 13 pt: scale the theme's size alike.
            pango_attr_list_insert(attributes, pango_attr_scale_new(spec.fontSize / normalTextPoints));
            gtk_label_set_attributes(GTK_LABEL(widget), attributes);
            // The label holds its own reference to the list, and the list owns the attribute
            // inserted above, so only ours is released.
            pango_attr_list_unref(attributes);
        }
        place(fixed, widget, spec.frame);
        return widget;
    }

    // The signal keeps the address of the action, not a copy, so action must outlive the button.
    // An empty action makes the click do nothing.
    GtkWidget* button(GtkWidget* fixed, const Button& spec, std::function<void()>* action) const {
        GtkWidget* widget = gtk_button_new_with_label(spec.title.c_str());
        g_signal_connect(widget, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) noexcept {
                             log::guardCallback("progress panel button", [&] {
                                 auto* call = static_cast<std::function<void()>*>(data);
                                 if (*call) (*call)();
                             });
                         }),
                         action);
        place(fixed, widget, spec.frame);
        // Makes the constructor's gtk_widget_show_all() skip a button that starts hidden.
        gtk_widget_set_no_show_all(widget, spec.hidden);
        return widget;
    }

    void stopPulsing() {
        if (pulseTimer) g_source_remove(pulseTimer);
        // Zero means no timer. Clearing it makes a second call harmless, where removing the same
        // source twice would draw a GLib warning.
        pulseTimer = 0;
    }
};

DesktopProgressPanel::DesktopProgressPanel(const Content& content, Actions actions)
    : widgets_(std::make_unique<Widgets>()) {
    requireGtk();
    auto& w = *widgets_;
    w.content = content;
    // The actions must be in their final place before the buttons are made, because those keep
    // pointers to them.
    w.actions = std::move(actions);
    w.window.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(w.window.get());
    auto* window = GTK_WINDOW(w.window.get());
    gtk_window_set_title(window, content.title.c_str());
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_default_size(window, static_cast<int>(content.width), static_cast<int>(content.height));
    g_signal_connect(w.window.get(), "delete-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) noexcept -> gboolean {
                         auto* self = static_cast<Widgets*>(data);
                         const bool closes = log::guardCallback("progress panel close", true, [&] {
                             // With no shouldClose action the window may close; otherwise a false
                             // answer leaves it open.
                             return !self->actions.shouldClose || self->actions.shouldClose();
                         });
                         if (closes) gtk_widget_hide(widget);
                         return TRUE; // hidden, never destroyed
                     }),
                     &w);

    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, static_cast<int>(content.width), static_cast<int>(content.height));
    gtk_container_add(GTK_CONTAINER(w.window.get()), fixed);
    w.label(fixed, content.explanation);
    w.status = w.label(fixed, content.status);
    w.bar = gtk_progress_bar_new();
    w.place(fixed, w.bar, content.bar);
    w.button(fixed, content.stop, &w.actions.stop);
    w.resume = w.button(fixed, content.resume, &w.actions.resume);
    // Shows the contents only; the window itself stays hidden until present().
    gtk_widget_show_all(fixed);
}

DesktopProgressPanel::~DesktopProgressPanel() {
    // The timer holds a plain pointer to the bar, so it has to stop before the window and its
    // children are destroyed.
    widgets_->stopPulsing();
    gtk_widget_destroy(widgets_->window.get());
}

ProgressPanel::Factory DesktopProgressPanel::factory() {
    return [](const Content& content, Actions actions) -> std::unique_ptr<ProgressPanel> {
        return std::make_unique<DesktopProgressPanel>(content, std::move(actions));
    };
}

void DesktopProgressPanel::setStatus(const std::string& text) {
    gtk_label_set_text(GTK_LABEL(widgets_->status), text.c_str());
}

// Only records the mode; a timer already running or stopped stays so until the next
// setAnimating().
void DesktopProgressPanel::setIndeterminate(bool indeterminate) { widgets_->indeterminate = indeterminate; }

void DesktopProgressPanel::setValue(double value) {
    const auto& c = widgets_->content;
    const double span = c.barMaximum - c.barMinimum;
    // With a range of 0 to 200, a value of 50 fills 0.25 of the bar, and 300 is clamped to 1. An
    // empty or reversed range shows 0, which also avoids dividing by zero.
    const double fraction = span > 0 ? (value - c.barMinimum) / span : 0;
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widgets_->bar), std::clamp(fraction, 0.0, 1.0));
}

void DesktopProgressPanel::setAnimating(bool animating) {
    auto& w = *widgets_;
    // Any earlier timer goes first, so repeated calls never leave two timers pulsing the bar. For
    // a bar that is not indeterminate, stopping is all this method does.
    w.stopPulsing();
    if (!animating || !w.indeterminate) return;
    // An indeterminate bar moves only while it is pulsed.
    w.pulseTimer = g_timeout_add(
        100,
        +[](gpointer bar) noexcept -> gboolean {
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
            return G_SOURCE_CONTINUE;
        },
        w.bar);
}

void DesktopProgressPanel::setResumeHidden(bool hidden) {
    // The flag is kept in step with the visibility, so a later show-all cannot reveal a hidden
    // button.
    gtk_widget_set_no_show_all(widgets_->resume, hidden);
    if (hidden) {
        gtk_widget_hide(widgets_->resume);
    } else {
        gtk_widget_show(widgets_->resume);
    }
}

void DesktopProgressPanel::present() {
    auto& w = *widgets_;
    // Centring is requested on the first call only, so showing the panel again does not ask for a
    // new place.
    if (!w.centred) gtk_window_set_position(GTK_WINDOW(w.window.get()), GTK_WIN_POS_CENTER);
    w.centred = true;
    gtk_widget_show(w.window.get());
    gtk_window_present(GTK_WINDOW(w.window.get()));
}

void DesktopProgressPanel::hide() { gtk_widget_hide(widgets_->window.get()); }

} // namespace platform::ui
