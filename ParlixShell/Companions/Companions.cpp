/*
 * Builds the parts that work around one island and routes the island's hooks to them. The parts
 * reach one another through lambdas that capture their common owner: recovery borrows the
 * recording flow's translation, recording starts recovery, and settings opens the history window.
 * A hook call goes straight to the part that handles it, while the settings tree, the language
 * tree and the badge come from SettingsSheet and SettingsChoices without a part being involved.
 */
#include "ParlixShell/Companions/Companions.hpp"

#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Flow/SettingsSheet.hpp"
#include "ParlixShell/Shell/Island.hpp"
#include "platform/core/Json.hpp"

namespace parlix {

// Members are built in declaration order: recovery, recording, shell, history, settings. The
// recovery lambda names recording_ before that exists, so it must not be called until construction
// is done; settings_ is handed shell_, which therefore has to be declared earlier. The lambdas
// that use the island bind to the Island itself, not to deps, which is gone once the constructor
// has returned.
Companions::Companions(Dependencies deps)
    : recovery_(
          {.mainQueue = deps.mainQueue,
           .workQueue = deps.recoveryQueue,
           .captureBusy = [&island = deps.island] { return island.capture().phase() != CapturePhase::idle; },
           .recognise = deps.recognise,
           .applyTranslation = [this](const std::string& raw) { return recording_.applyTranslation(raw); },
           .flash = [&island = deps.island](const std::string& text, double seconds) { island.flash(text, seconds); },
           .log = deps.log}),
      recording_({.island = deps.island,
                  .microphone = deps.microphone,
                  .accessibility = deps.accessibility,
                  .opener = deps.opener,
                  .mainQueue = deps.mainQueue,
                  .recognitionQueue = deps.recognitionQueue,
                  .recognise = deps.recognise,
                  .translate = deps.translate,
                  .pauseMedia = deps.pauseMedia,
                  .resumeMedia = deps.resumeMedia,
                  .recoverDrafts = [this] { recovery_.recoverDrafts(); },
                  .offerAccessibility = deps.offerAccessibility,
                  .log = deps.log}),
      shell_({.island = deps.island,
              .accessibility = deps.accessibility,
              .ensureKit = deps.ensureKit,
              .kitPresent = deps.kitPresent,
              .log = deps.log}),
      history_({.windows = deps.windows,
                .opener = deps.opener,
                .inserter = deps.island.inserter(),
                .pageFile = deps.historyPage,
                .title = deps.title,
                .log = deps.log}),
      settings_({.island = deps.island,
                 .shell = shell_,
                 .chooser = deps.chooser,
                 .switchEngine = deps.switchEngine,
                 .showHistoryWindow = [this] { history_.show("history"); },
                 .log = deps.log}) {
    // Comes last, once the members exist, because the hooks call into them.
    installHooks(deps.island);
}

Companions::~Companions() = default;

void Companions::installHooks(Island& island) {
    auto& hooks = island.hooks();
    hooks.triggerPressed = [this] { recording_.triggerPressed(); };
    hooks.triggerReleased = [this] { recording_.triggerReleased(); };
    hooks.toggleRecording = [this] { recording_.toggleRecording(); };
    hooks.cancelRecording = [this] { recording_.cancelRecording(); };
    hooks.recoverDrafts = [this] { recovery_.recoverDrafts(); };
    hooks.settingsTree = [] { return SettingsSheet::tree(); };
    hooks.languageTree = [] { return SettingsSheet::languageTree(); };
    hooks.badge = [] { return SettingsChoices::badge(); };
    hooks.applySetting = [this](const std::string& key, const platform::Json* value) {
        settings_.applySetting(key, value);
    };
    hooks.insertLastRecord = [this] { shell_.insertLastRecord(); };
    hooks.cycleLanguage = [this] { settings_.cycleLanguage(); };
    hooks.handleUilang = [this] { settings_.handleUilang(); };
    hooks.showHistoryWindow = [this] { history_.show(); };
}

} // namespace parlix
