#include "ParlixShell/Flow/App.hpp"

#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "platform/core/Json.hpp"

namespace parlix {

App::App(Desktop desktop, AppServices services, Options options) {
    auto hooks =
        options.companions ? companionHooks(std::move(options.hooks), services.choices) : std::move(options.hooks);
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
    if (options.companions) {
        companions_ = std::make_unique<Companions>(Companions::Dependencies{
            .island = *island_,
            .desktop = desktop,
            .services = services,
            .options = std::move(*options.companions),
            .log = std::move(options.log),
        });
    }
}

App::~App() {
    // The island's hooks call into the companions: the island goes first.
    island_.reset();
    companions_.reset();
}

IslandHooks App::companionHooks(IslandHooks hooks, const SettingsChoices& choices) {
    hooks.settingsTree = [this] { return companions_->sheet().tree(); };
    hooks.languageTree = [this] { return companions_->sheet().languageTree(); };
    hooks.badge = [&choices] { return choices.badge(); };
    hooks.applySetting = [this](const std::string& key, const platform::Json* value) {
        companions_->settings().applySetting(key, value);
    };
    hooks.insertLastRecord = [this] { companions_->shell().insertLastRecord(); };
    hooks.cycleLanguage = [this] { companions_->settings().cycleLanguage(); };
    hooks.handleUilang = [this] { companions_->settings().handleUilang(); };
    hooks.showHistoryWindow = [this] { companions_->history().show(); };
    return hooks;
}

} // namespace parlix
