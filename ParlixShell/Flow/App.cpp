/*
 * Builds the island and, when the options carry what they need, the actions behind its hooks. The
 * two refer to each other: the island holds closures that call into actions_, and the actions keep
 * a reference to the island. The hooks are therefore prepared first, the island is built with
 * them, and the actions follow. Teardown keeps that order, island before actions.
 */
#include "ParlixShell/Flow/App.hpp"

#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "platform/core/Json.hpp"

namespace parlix {

App::App(Desktop desktop, AppServices services, Options options) {
    // The routed closures look up actions_ when they are called, not here, so none of them may run
    // before the constructor has filled it.
    auto hooks = options.actions ? actionHooks(std::move(options.hooks), services.choices) : std::move(options.hooks);
    island_ = std::make_unique<Island>(Island::Dependencies{
        .desktop = desktop,
        .settings = services.settings,
        .i18n = services.i18n,
        .drafts = services.drafts,
        .history = services.history,
        .vault = services.vault,
        .recognizer = std::move(options.recognizer),
        .translator = std::move(options.translator),
        .media = options.media,
        .engines = options.engines,
        .gate = services.gate,
        .executable = std::move(options.executable),
        .hooks = std::move(hooks),
        .log = options.log,
        .exit = std::move(options.exit),
        .captureSessionQueue = options.captureSessionQueue,
        .captureTapQueue = options.captureTapQueue,
    });
    if (options.actions) {
        actions_ = std::make_unique<IslandActions>(IslandActions::Dependencies{
            .island = *island_,
            .desktop = desktop,
            .services = services,
            .options = std::move(*options.actions),
            .engines = options.engines,
            .log = std::move(options.log),
        });
    }
}

App::~App() {
    // The island's hooks call into its actions: the island goes first.
    island_.reset();
    // Left to themselves the members would go in reverse order of declaration, actions_ first. The
    // actions' reference to the island is already dead here, so their destructors must not use it.
    actions_.reset();
}

IslandHooks App::actionHooks(IslandHooks hooks, const SettingsChoices& choices) {
    hooks.settingsTree = [this] { return actions_->sheet().tree(); };
    hooks.languageTree = [this] { return actions_->sheet().languageTree(); };
    hooks.badge = [&choices] { return choices.badge(); };
    hooks.applySetting = [this](const std::string& key, const platform::Json* value) {
        actions_->settings().applySetting(key, value);
    };
    hooks.insertLastRecord = [this] { actions_->shell().insertLastRecord(); };
    hooks.cycleLanguage = [this] { actions_->settings().cycleLanguage(); };
    hooks.handleUilang = [this] { actions_->settings().handleUilang(); };
    hooks.showHistoryWindow = [this] { actions_->history().show(); };
    return hooks;
}

} // namespace parlix
