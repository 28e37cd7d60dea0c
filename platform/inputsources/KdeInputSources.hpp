#pragma once

#include "platform/glib/GLibHandles.hpp"
#include "platform/inputsources/InputSources.hpp"

#include <gio/gio.h>

#include <memory>

namespace platform::inputsources {

// Keyboard layouts of a KDE Plasma session (Wayland or X11), from its keyboard service on the
// session bus ("org.kde.keyboard" at "/Layouts": getLayoutsList, getLayout, setLayout). The list
// and the index in use are asked once and then kept up to date by the service's layoutChanged
// and layoutListChanged signals, so the badge's once-a-second look costs no call. Each layout has
// the id "kde.<index>.<short name>" (for example "kde.1.ru"), the service's long name as its
// name, and the language its XKB layout is written in. Calls wait at most half a second. Use it
// on the main thread, whose main loop gets the signals.
class KdeInputSources final : public InputSources {
public:
    static constexpr const char* busName = "org.kde.keyboard";
    static constexpr const char* objectPath = "/Layouts";
    static constexpr const char* interface = "org.kde.KeyboardLayouts";
    // How the start-up log names this source of layouts.
    static constexpr const char* description = "раскладки KDE";

    // `bus` is the session bus (or a test's private bus).
    explicit KdeInputSources(glib::ObjectPtr<GDBusConnection> bus);
    ~KdeInputSources() override;
    KdeInputSources(const KdeInputSources&) = delete;
    KdeInputSources& operator=(const KdeInputSources&) = delete;

    // Whether the service answers with at least one layout (a cheap probe for the start).
    bool isAvailable();

    std::optional<InputSource> currentKeyboardInputSource() override;
    std::vector<InputSource> enabledInputSources() override;
    bool select(const std::string& id) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace platform::inputsources
