#pragma once

#include "platform/pasteboard/Pasteboard.hpp"

#include <memory>

namespace platform::pasteboard {

// The desktop clipboard through GTK. What this process sets is offered under the usual text
// targets, each other type under its own name, and either marker as the password-manager
// hint ("x-kde-passwordManagerHint" = "secret") that clipboard managers honour. The change
// count grows with every clearContents() and every time another application takes the
// clipboard; re-offering our own contents does not count. Reading another application's text
// waits for it in a nested main loop. On a display without a seat (a headless Wayland
// compositor) there is no clipboard: nothing can be set and nothing is read. GTK must be
// initialised; main thread only.
class GtkPasteboard final : public Pasteboard {
public:
    GtkPasteboard();
    ~GtkPasteboard() override;
    GtkPasteboard(const GtkPasteboard&) = delete;
    GtkPasteboard& operator=(const GtkPasteboard&) = delete;

    std::int64_t changeCount() override;
    void clearContents() override;
    bool setString(const std::string& text, const std::string& type) override;
    std::optional<std::string> string(const std::string& type) override;
    // False on Wayland, where the compositor takes a clipboard only from the focused client.
    bool reachesOtherApplications() const override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::pasteboard
