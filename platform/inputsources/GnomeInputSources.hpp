#pragma once

#include "platform/glib/GLibHandles.hpp"
#include "platform/inputsources/InputSources.hpp"

#include <gio/gio.h>

#include <memory>

namespace platform::inputsources {

// Keyboard layouts of a GNOME session (Wayland or X11), from its input-source settings:
// "sources" lists them in the user's order, and GNOME Shell writes the one in use first in
// "mru-sources" at every switch. Each source has the id "gnome.<type>.<value>" (for example
// "gnome.xkb.ru+phonetic", "gnome.ibus.anthy"), its value as its name, and for an XKB layout
// the language it is written in. The running Shell reads "mru-sources" only when it starts and
// takes no switch from another program, so select() refuses. Reads are local (no call to the
// Shell). Main thread only.
class GnomeInputSources final : public InputSources {
public:
    static constexpr const char* schemaId = "org.gnome.desktop.input-sources";

    // Over the installed schema; null where it is not installed.
    static std::unique_ptr<GnomeInputSources> open();
    // Over `settings` of that schema.
    explicit GnomeInputSources(glib::ObjectPtr<GSettings> settings);

    // Whether the user has any input sources configured (a cheap probe for the start).
    bool hasSources();
    // How the start-up log names this source of layouts.
    static constexpr const char* description = "источники ввода GNOME";

    std::optional<InputSource> currentKeyboardInputSource() override;
    std::vector<InputSource> enabledInputSources() override;
    bool select(const std::string& id) override;

private:
    glib::ObjectPtr<GSettings> settings_;
};

} // namespace platform::inputsources
