#include "ParlixShell/Desktop/DesktopWays.hpp"

#include "ParlixShell/Services/AppIdentity.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "platform/core/Environment.hpp"
#include "platform/glib/BusConnection.hpp"
#include "platform/input/EvdevInputEvents.hpp"
#include "platform/input/PortalShortcutInputEvents.hpp"
#include "platform/input/UdevDeviceWatch.hpp"
#include "platform/input/X11InputEvents.hpp"
#include "platform/inputsources/GnomeInputSources.hpp"
#include "platform/inputsources/KdeInputSources.hpp"
#include "platform/inputsources/XkbInputSources.hpp"
#include "platform/pasteboard/DataControlPasteboard.hpp"
#include "platform/pasteboard/GtkPasteboard.hpp"
#include "platform/pasteboard/NoKeyPoster.hpp"
#include "platform/pasteboard/RemoteDesktopKeyPoster.hpp"
#include "platform/pasteboard/VirtualKeyboardKeyPoster.hpp"
#include "platform/pasteboard/XTestKeyPoster.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace parlix {
namespace {

using Log = std::function<void(std::string_view)>;

// Ctrl+V the way the session allows, logged once: on Wayland the compositor's virtual keyboard
// (no consent to ask), else the remote-desktop portal's keyboard (XTest reaches only X11
// windows there); else XTest; with none every text waits on the clipboard. The portal's consent
// is asked at start, not in the middle of a dictation.
std::unique_ptr<platform::pasteboard::KeyPoster>
pasteKeys(const std::shared_ptr<platform::pasteboard::WaylandDisplay>& wayland, platform::portal::Portal* portal,
          const std::filesystem::path& tokenFile, const Log& log) {
    using namespace platform::pasteboard;
    std::unique_ptr<KeyPoster> keys;
    const char* description = NoKeyPoster::description;
    if (auto virtualKeys = VirtualKeyboardKeyPoster::create(wayland)) {
        keys = std::move(virtualKeys);
        description = VirtualKeyboardKeyPoster::description;
    } else if (wayland && portal && RemoteDesktopKeyPoster::isAvailable(*portal)) {
        auto remote = std::make_unique<RemoteDesktopKeyPoster>(*portal, tokenFile);
        remote->connect();
        keys = std::move(remote);
        description = RemoteDesktopKeyPoster::description;
    } else if (XTestKeyPoster::isAvailable()) {
        keys = std::make_unique<XTestKeyPoster>();
        description = XTestKeyPoster::description;
    } else {
        keys = std::make_unique<NoKeyPoster>();
    }
    log(std::string("вставка: Ctrl+V — ") + description);
    return keys;
}

// The clipboard, logged once: on Wayland the data-control protocol where the compositor offers
// it (GTK may own the clipboard there only while one of its windows has the focus), else GTK's.
std::unique_ptr<platform::pasteboard::Pasteboard>
clipboard(std::shared_ptr<platform::pasteboard::WaylandDisplay> wayland, const Log& log) {
    using namespace platform::pasteboard;
    if (auto dataControl = DataControlPasteboard::create(std::move(wayland))) {
        log(std::string("буфер обмена: ") + DataControlPasteboard::description);
        return dataControl;
    }
    log("буфер обмена: GTK");
    return std::make_unique<GtkPasteboard>();
}

// The keyboard layouts from the desktop that keeps them, logged once: KDE's keyboard service,
// GNOME's input sources, else the XKB groups of an X11 session.
std::unique_ptr<platform::inputsources::InputSources> layoutSource(const Log& log) {
    using namespace platform::inputsources;
    if (auto bus = platform::glib::connectBus(std::nullopt)) {
        auto kde = std::make_unique<KdeInputSources>(std::move(bus));
        if (kde->isAvailable()) {
            log(std::string("раскладки: ") + KdeInputSources::description);
            return kde;
        }
    }
    if (DesktopWays::onGnome()) {
        if (auto gnome = GnomeInputSources::open(); gnome && gnome->hasSources()) {
            log(std::string("раскладки: ") + GnomeInputSources::description);
            return gnome;
        }
    }
    log(std::string("раскладки: ") + XkbInputSources::description);
    return std::make_unique<XkbInputSources>();
}

// The ways the trigger may watch input, best first: X11 on an X11 session; on Wayland the
// kernel's input devices where the user may read them, then the desktop's global-shortcuts
// portal, then X11 through XWayland, which sees only the X11 windows. `portal` keeps the portal
// connection the portal way is made on (null without a session bus).
std::vector<InputWayChooser::Way> inputWays(const DesktopWays::Options& options, platform::portal::Portal* portal) {
    using namespace platform::input;
    bool wayland = platform::Environment::isSet("WAYLAND_DISPLAY");
    auto* mainQueue = &options.mainQueue;
    auto x11 = [mainQueue]() -> std::unique_ptr<InputEvents> { return std::make_unique<X11InputEvents>(*mainQueue); };
    return {
        {X11InputEvents::description, [wayland] { return !wayland && X11InputEvents::isAvailable(); }, x11},
        {EvdevInputEvents::description,
         [&options] { return EvdevInputEvents::isAvailable(options.files, options.inputDevices); },
         [log = options.log]() -> std::unique_ptr<InputEvents> {
             try {
                 return std::make_unique<EvdevInputEvents>(std::make_unique<UdevDeviceWatch>(), EvdevKeymap({}));
             } catch (const std::exception& error) {
                 log("триггер: устройства ввода не читаются: " + loggable(error.what()));
                 return nullptr;
             }
         }},
        {PortalShortcutInputEvents::description,
         [portal] { return portal && PortalShortcutInputEvents::isAvailable(*portal); },
         [portal]() -> std::unique_ptr<InputEvents> { return std::make_unique<PortalShortcutInputEvents>(*portal); }},
        {"X11 через XWayland: сочетание видно только в окнах X11",
         [wayland] { return wayland && X11InputEvents::isAvailable(); }, x11},
    };
}

} // namespace

DesktopWays DesktopWays::choose(const Options& options) {
    DesktopWays ways;
    const bool waylandSession = platform::Environment::isSet("WAYLAND_DISPLAY");
    if (waylandSession) ways.portal = platform::portal::Portal::onSessionBus();
    if (ways.portal) ways.portal->registerApplication(appIdentifier);
    ways.input = InputWayChooser::choose(inputWays(options, ways.portal.get()), options.toggleCommand, options.log);
    ways.layouts = layoutSource(options.log);
    if (waylandSession) ways.wayland = platform::pasteboard::WaylandDisplay::connect();
    ways.pasteboard = clipboard(ways.wayland, options.log);
    ways.keys = pasteKeys(ways.wayland, ways.portal.get(), options.remoteDesktopToken, options.log);
    return ways;
}

bool DesktopWays::onGnome() {
    return platform::Environment::get("XDG_CURRENT_DESKTOP").value_or("").find("GNOME") != std::string::npos;
}

} // namespace parlix
