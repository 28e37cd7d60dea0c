/*
 * Wires a group of helpers around one island: recovery of drafts, shell actions, the history
 * window, settings actions and the settings sheet. Recovery gets closures that ask the island
 * whether a capture is running and that pass samples on to the recognizer, while the other members
 * share the same services. The settings actions reach their siblings directly, through a reference
 * to shell_ and a closure that shows history_.
 */
#include "ParlixShell/Flow/Companions.hpp"

#include "ParlixShell/Dictation/Recognizer.hpp"
#include "ParlixShell/Shell/Island.hpp"

namespace parlix {

// The closures outlive deps, which ends with the constructor, so they capture the island by
// reference and the recognizer by value; the island must outlive this object. captureBusy reads
// the phase on each call, so it follows the recording as it starts and stops, whereas the
// translation step is fetched once, here.
Companions::Companions(Dependencies deps)
    : recovery_(
          {.drafts = deps.services.drafts,
           .history = deps.services.history,
           .i18n = deps.services.i18n,
           .mainQueue = deps.desktop.mainQueue,
           .workQueue = deps.desktop.recoveryQueue,
           .captureBusy = [&island =
                               std::as_const(deps.island)] { return island.capture().phase() != CapturePhase::idle; },
           .recognise =
               [recognizer = deps.recognizer](std::vector<float> samples, const std::optional<std::string>& language,
                                              bool translate) {
                   // The samples are moved through, so the caller's buffer is not copied again;
                   // the translate flag becomes a request for English output.
                   return recognizer->recognise(std::move(samples), {.language = language, .englishOutput = translate});
               },
           .applyTranslation = deps.island.dictation().translationStep(),
           .flash = [&island = deps.island](const std::string& text, double seconds) { island.flash(text, seconds); },
           .log = deps.log}),
      shell_({.island = deps.island,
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
                 .switchEngine = deps.options.switchEngine,
                 .showHistoryWindow = [this] { history_.show("history"); },
                 .log = deps.log}),
      sheet_({.settings = deps.services.settings,
              .i18n = deps.services.i18n,
              .vault = deps.services.vault,
              .choices = deps.services.choices}) {}

Companions::~Companions() = default;

} // namespace parlix
