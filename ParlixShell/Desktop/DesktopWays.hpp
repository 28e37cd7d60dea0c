#pragma once

#include "ParlixShell/Shell/InputWayChooser.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/inputsources/InputSources.hpp"
#include "platform/pasteboard/Pasteboard.hpp"
#include "platform/pasteboard/WaylandDisplay.hpp"
#include "platform/portal/Portal.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace parlix {

// The desktop backends that depend on the session (X11 or Wayland, and which desktop): the
// trigger's input, the keyboard layouts, the clipboard and the Ctrl+V poster, each chosen once
// at start from what the session offers and logged once. Members are declared so that the
// portal and the compositor connection outlive the backends made on them. Main thread only.
struct DesktopWays {
    // The desktop portal on the session bus, on a Wayland session only (null elsewhere or
    // without a bus), told which application this is before anything else asks it.
    std::unique_ptr<platform::portal::Portal> portal;
    // The compositor of a Wayland session, spoken to without a window; null on X11.
    std::shared_ptr<platform::pasteboard::WaylandDisplay> wayland;
    InputWayChooser::Choice input;
    std::unique_ptr<platform::inputsources::InputSources> layouts;
    std::unique_ptr<platform::pasteboard::Pasteboard> pasteboard;
    std::unique_ptr<platform::pasteboard::KeyPoster> keys;

    struct Options {
        platform::dispatch::Queue& mainQueue;
        std::string toggleCommand;          // the command line that toggles a dictation, named in the trigger's line
        platform::files::FileSystem& files; // where the kernel's input devices are probed
        std::filesystem::path inputDevices = "/dev/input"; // the folder of their nodes
        std::filesystem::path remoteDesktopToken;          // where the remote-desktop portal's consent is kept
        std::function<void(std::string_view)> log;         // the one line each way is named in
    };

    static DesktopWays choose(const Options& options);
    // Whether the session's desktop is GNOME, as XDG_CURRENT_DESKTOP names it: where its input
    // sources and its custom shortcuts are worth asking for.
    static bool onGnome();
};

} // namespace parlix
