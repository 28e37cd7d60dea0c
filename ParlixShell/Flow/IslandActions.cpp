/*
 * Builds the objects behind the island's menus and sheets and hands each the services it needs.
 * Most work alone, but the settings actions keep a reference to the shell actions and open the
 * history window through a closure.
 */
#include "ParlixShell/Flow/IslandActions.hpp"

#include "ParlixShell/Shell/Island.hpp"

namespace parlix {

// Members are built in the order of their declaration, so shell_ and history_ exist before
// settings_, which refers to both; keep that order in the class. The mouse button offer is read
// once, here, so the sheet does not follow a later change.
IslandActions::IslandActions(Dependencies deps)
    : shell_({.island = deps.island,
              .settings = deps.services.settings,
              .i18n = deps.services.i18n,
              .history = deps.services.history,
              .gate = deps.services.gate,
              .accessibility = deps.desktop.accessibility,
              .ensureKit = deps.options.ensureKit,
              .kitPresent = deps.options.kitPresent,
              .log = deps.log}),
      history_({.history = deps.services.history,
                .i18n = deps.services.i18n,
                .windows = deps.desktop.windows,
                .opener = deps.desktop.opener,
                .inserter = deps.island.inserter(),
                .pageFile = deps.options.historyPage,
                .title = deps.options.title,
                .log = deps.log}),
      settings_({.island = deps.island,
                 .shell = shell_,
                 .settings = deps.services.settings,
                 .i18n = deps.services.i18n,
                 .vault = deps.services.vault,
                 .history = deps.services.history,
                 .gate = deps.services.gate,
                 .choices = deps.services.choices,
                 .chooser = deps.desktop.chooser,
                 .engines = deps.engines,
                 .showHistoryWindow = [this] { history_.show("history"); },
                 .offerShortcut = deps.options.offerShortcut,
                 .log = deps.log}),
      sheet_({.settings = deps.services.settings,
              .i18n = deps.services.i18n,
              .vault = deps.services.vault,
              .choices = deps.services.choices,
              .triggerCommand = deps.options.triggerCommand,
              .mouseButtons = deps.desktop.events.offersMouseButtons()}) {}

// Destruction runs backwards, so settings_ goes while the shell_ and history_ it refers to are
// still alive.
IslandActions::~IslandActions() = default;

} // namespace parlix
