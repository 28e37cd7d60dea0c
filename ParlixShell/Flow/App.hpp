#pragma once

#include "ParlixShell/Flow/AppServices.hpp"
#include "ParlixShell/Flow/IslandActions.hpp"
#include "ParlixShell/Shell/Desktop.hpp"
#include "ParlixShell/Shell/Island.hpp"
#include "ParlixShell/Shell/IslandHooks.hpp"
#include "platform/dispatch/Queue.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace parlix {

// The application's objects over one desktop and one set of services: the island and, unless
// left out, the actions behind its menus and sheets, joined to the island through its hooks. The program, the island's
// test rigs and the display tests all build the application here, so they wire it the same way;
// only the desktop, the services and these options differ between them.
//
// Main thread only. The desktop's objects and the services must outlive it.
class App {
public:
    struct Options {
        std::filesystem::path executable; // the running program; places the resources
        // The hooks of the parts the program wires itself (the translation self-test).
        // With the actions, their hooks replace the ones given here.
        IslandHooks hooks = {};
        // The dictation's ports: recognition and translation on the recognition queue, and the
        // media held still while recording (none: media is left alone).
        std::shared_ptr<Recognizer> recognizer;
        std::shared_ptr<TextTranslator> translator;
        MediaPause* media = nullptr;
        EngineLifecycle* engines = nullptr; // started at launch, released at quit; none: no engines
        // What the actions call; none: the island alone, with the hooks as given.
        std::optional<IslandActions::Options> actions = {};
        std::function<void(std::string_view)> log = {}; // default: the application log
        std::function<void(int status)> exit = {};      // ends the process; default: std::exit
        // Queues of the recorder's sessions and buffers; the recorder makes its own when null.
        platform::dispatch::Queue* captureSessionQueue = nullptr;
        platform::dispatch::Queue* captureTapQueue = nullptr;
    };

    App(Desktop desktop, AppServices services, Options options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Island& island() { return *island_; }
    const Island& island() const { return *island_; }
    // Present when the options gave what the actions call.
    IslandActions* actions() { return actions_.get(); }

private:
    // The hooks with every menu and sheet operation routed to the actions, and the badge.
    IslandHooks actionHooks(IslandHooks hooks, const SettingsChoices& choices);

    std::unique_ptr<Island> island_;
    std::unique_ptr<IslandActions> actions_;
};

} // namespace parlix
