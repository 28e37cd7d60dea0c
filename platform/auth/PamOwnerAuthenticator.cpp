/*
 * Asks for the user's password in a GTK dialog and has PAM judge it. Context first makes sure that
 * the user, the PAM service and a display can be had; evaluate() then creates a Prompt and returns
 * while the dialog is still open. An OK response hands the typed text to a task on the global
 * queue, which stores its outcome in failure_ and schedules onChecked on the GTK main loop. There
 * the Prompt either replies through finish() or lets the user try again, so widgets are touched
 * only on the GTK thread.
 */
#include "platform/auth/PamOwnerAuthenticator.hpp"

#include "platform/dispatch/Queue.hpp"
#include "platform/log/CallbackGuard.hpp"
#include "platform/ui/GtkRuntime.hpp"

#include <gtk/gtk.h>

#include <cstring>

namespace platform::auth {
namespace {

const char* const noDisplay = "no display to show the password prompt on";
const char* const unknownUser = "the current user is unknown to the system";
const char* const cancelled = "the prompt was cancelled";

// Overwrites a password before its memory is released.
void wipe(std::string& text) {
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
    // again. It must come before clear(), which sets the size to zero.
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

// One password dialog; owns itself from evaluate() until it has replied, and replies once.
class Prompt {
public:
    Prompt(PamOwnerAuthenticator::Options options, std::string user, OwnerAuthContext::Reply reply)
        : options_(std::move(options)), user_(std::move(user)), reply_(std::move(reply)),
          attemptsLeft_(options_.attempts) {}

    void show(const std::string& reason, const std::string& cancelTitle) {
        dialog_ = gtk_dialog_new();
        gtk_window_set_title(GTK_WINDOW(dialog_), options_.title.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog_), TRUE);
        gtk_window_set_resizable(GTK_WINDOW(dialog_), FALSE);
        // An empty title, which is what a Context starts with, falls back to "Cancel".
        gtk_dialog_add_button(GTK_DIALOG(dialog_), cancelTitle.empty() ? "Cancel" : cancelTitle.c_str(),
                              GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog_), "OK", GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(box), 12);
        GtkWidget* label = gtk_label_new(reason.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        GtkWidget* which = gtk_label_new(options_.passwordPrompt.c_str());
        gtk_widget_set_halign(which, GTK_ALIGN_START);
        entry_ = gtk_entry_new();
        gtk_entry_set_visibility(GTK_ENTRY(entry_), FALSE);
        gtk_entry_set_input_purpose(GTK_ENTRY(entry_), GTK_INPUT_PURPOSE_PASSWORD);
        // Enter in the entry activates the dialog's default widget, the OK button set above, so it
        // takes the same path as a click.
        gtk_entry_set_activates_default(GTK_ENTRY(entry_), TRUE);
        error_ = gtk_label_new("");
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), which, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), entry_, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), error_, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog_))), box);

        // The signal holds a bare pointer to this Prompt, so the dialog has to be destroyed before
        // the Prompt is deleted; finish() keeps that order.
        g_signal_connect(dialog_, "response", G_CALLBACK(&Prompt::onResponse), this);
        gtk_widget_show_all(dialog_);
        gtk_window_present(GTK_WINDOW(dialog_));
    }

private:
    static void onResponse(GtkDialog*, gint response, gpointer data) noexcept {
        log::guardCallback("owner authentication dialog response", [&] {
            auto* self = static_cast<Prompt*>(data);
            if (self->checking_) return;
            if (response == GTK_RESPONSE_OK) {
                self->check();
            } else {
                // Every response other than OK ends up here, including the one GTK emits when the
                // window is closed instead of a button being pressed.
                self->finish(false, cancelled);
            }
        });
    }

    // Runs PAM away from the GTK thread and comes back to it with the outcome.
    void check() {
        checking_ = true;
        gtk_widget_set_sensitive(dialog_, FALSE);
        // Copies of the task share this one string through the pointer, so the wipe after the
        // check reaches the text whichever copy runs.
        auto password = std::make_shared<std::string>(gtk_entry_get_text(GTK_ENTRY(entry_)));
        // Emptied now, so that after a wrong password the user starts again with a blank field.
        gtk_entry_set_text(GTK_ENTRY(entry_), "");
        dispatch::globalQueue().post([this, password] {
            failure_ = PamPasswordCheck(options_.pam).verify(user_, *password);
            wipe(*password);
            // Scheduled last: once the idle source is queued, onChecked may run and delete this
            // Prompt, so the task must not use a member after this line.
            g_idle_add(&Prompt::onChecked, this);
        });
    }

    static gboolean onChecked(gpointer data) noexcept {
        log::guardCallback("owner authentication result", [&] {
            auto* self = static_cast<Prompt*>(data);
            self->checking_ = false;
            if (!self->failure_) {
                self->finish(true, std::nullopt);
            } else if (--self->attemptsLeft_ > 0) {
                gtk_label_set_text(GTK_LABEL(self->error_), self->failure_->c_str());
                gtk_widget_set_sensitive(self->dialog_, TRUE);
                gtk_widget_grab_focus(self->entry_);
            } else {
                self->finish(false, self->failure_);
            }
        });
        // Each check queues its own idle call, so the source must not repeat; by now the Prompt
        // may be gone.
        return G_SOURCE_REMOVE;
    }

    // Ends the Prompt. The reply is moved to a local because `delete this` destroys the member,
    // and it is called last so that it may start another prompt without meeting this one.
    // `failure` is taken by value for the same reason: onChecked passes failure_, which dies with
    // the object.
    void finish(bool success, std::optional<std::string> failure) {
        gtk_widget_destroy(dialog_);
        auto reply = std::move(reply_);
        delete this;
        reply(success, std::move(failure));
    }

    PamOwnerAuthenticator::Options options_;
    std::string user_;
    OwnerAuthContext::Reply reply_;
    int attemptsLeft_;
    bool checking_ = false;
    // Written by the queue's task and read in onChecked, which is scheduled only after the write;
    // empty means that PAM accepted the password.
    std::optional<std::string> failure_;
    GtkWidget* dialog_ = nullptr;
    GtkWidget* entry_ = nullptr;
    GtkWidget* error_ = nullptr;
};

class Context : public OwnerAuthContext {
public:
    explicit Context(PamOwnerAuthenticator::Options options) : options_(std::move(options)) {}

    void setLocalizedCancelTitle(const std::string& title) override { cancelTitle_ = title; }

    // More than a query: it opens and closes a PAM session and starts GTK if the earlier checks
    // pass.
    bool canEvaluate(std::optional<std::string>& reason) override {
        reason = unavailableReason();
        return !reason;
    }

    void evaluate(const std::string& localizedReason, Reply reply) override {
        // Checked again here because a caller may skip canEvaluate(), and GTK must be started
        // before Prompt builds its widgets. A failure replies before evaluate() returns, while a
        // prompt replies later from the main loop.
        if (auto reason = unavailableReason()) {
            reply(false, reason);
            return;
        }
        auto* prompt = new Prompt(options_, *PamPasswordCheck::currentUser(), std::move(reply));
        prompt->show(localizedReason, cancelTitle_);
    }

private:
    // Gives the first obstacle found. The user comes first because the PAM session is started for
    // that name.
    std::optional<std::string> unavailableReason() const {
        auto user = PamPasswordCheck::currentUser();
        if (!user) return unknownUser;
        if (auto reason = PamPasswordCheck(options_.pam).unavailableReason(*user)) return reason;
        if (!platform::ui::startGtk()) return noDisplay;
        return std::nullopt;
    }

    PamOwnerAuthenticator::Options options_;
    std::string cancelTitle_;
};

} // namespace

PamOwnerAuthenticator::PamOwnerAuthenticator() : PamOwnerAuthenticator(Options{}) {}

PamOwnerAuthenticator::PamOwnerAuthenticator(Options options) : options_(std::move(options)) {}

std::unique_ptr<OwnerAuthContext> PamOwnerAuthenticator::makeContext() { return std::make_unique<Context>(options_); }

} // namespace platform::auth
