#pragma once

#include "platform/pasteboard/Pasteboard.hpp"
#include "platform/pasteboard/WaylandDisplay.hpp"

#include <memory>

namespace platform::pasteboard {

// The clipboard of a Wayland session through the data-control protocol (wlroots desktops,
// KDE Plasma and others that offer zwlr_data_control_manager_v1), which lets a program without
// a focused window own and read the clipboard, as GTK's clipboard cannot there. What this
// process sets is offered as UTF-8 text under the usual text types, each marker as the
// password-manager hint and every other type under its own name. The change count grows with
// every clearContents() and every time another client takes the clipboard. Reading another
// client's text waits for it at most a second. The display's events must reach it (watch());
// main thread only.
class DataControlPasteboard final : public Pasteboard {
public:
    static constexpr const char* managerInterface = "zwlr_data_control_manager_v1";
    // How the start-up log names this clipboard.
    static constexpr const char* description = "протокол data-control";

    // The clipboard of the display's first seat; null when the compositor offers no manager or
    // no seat.
    static std::unique_ptr<DataControlPasteboard> create(std::shared_ptr<WaylandDisplay> display);
    ~DataControlPasteboard() override;
    DataControlPasteboard(const DataControlPasteboard&) = delete;
    DataControlPasteboard& operator=(const DataControlPasteboard&) = delete;

    std::int64_t changeCount() override;
    void clearContents() override;
    bool setString(const std::string& text, const std::string& type) override;
    std::optional<std::string> string(const std::string& type) override;

    struct Impl;

private:
    explicit DataControlPasteboard(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

} // namespace platform::pasteboard
