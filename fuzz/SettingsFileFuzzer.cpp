// Fuzz target: settings.json as the application finds it at start-up, read as a start reads it:
// the store's parse and typed readers under every part that reads settings when the
// application starts (the interface language, the trigger, the dictation's choices, the input
// device, the island's placement on one display, the archive gate, the recording folders). A
// value of the wrong type or out of range is that setting's default, never a crash. One
// temporary HOME serves every input; each input is read by fresh objects, as by a new start,
// without the file round trip.
#include "ParlixShell/Dictation/DictationSettings.hpp"
#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Sealed/ArchiveGate.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Services/Vault.hpp"
#include "ParlixShell/Shell/Placement.hpp"
#include "platform/core/Json.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/ui/FakeScreens.hpp"
#include "tests/ParlixShell/IslandRig.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"

#include <cstdint>
#include <string_view>

namespace {

void readEverySetting(parlix::Settings& settings, parlix::I18n& i18n, parlix::Vault& vault) {
    i18n.currentCode();
    settings.currentTrigger();
    settings.string("input_device", "");
    const auto dictation = parlix::DictationSettings::read(settings);
    dictation.recognitionLanguage();
    dictation.usesParakeet();

    platform::ui::FakeScreens screens;
    screens.displays = {testsupport::standardDisplay()};
    screens.mouse = {700, 500};
    parlix::Placement placement(screens, settings, i18n);
    placement.anchor();
    placement.rest();
    placement.layout();
    placement.pill();
    placement.opacity();
    placement.restPaint();
    placement.gap("island_gap");
    placement.gap("island_inset");
    placement.frame(placement.compact(), 0, parlix::PlacementPad{});
    placement.frame({300, 120}, 0, parlix::PlacementPad{});

    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue{clock};
    parlix::ArchiveGate gate({.settings = settings, .i18n = i18n, .authenticator = nullptr, .mainQueue = queue});
    gate.isOpen();

    const parlix::SettingsChoices choices({.settings = settings, .i18n = i18n});
    choices.badge();
    choices.missingWhisperModel();
    for (const auto kind : parlix::allVaultKinds)
        vault.folder(kind);
    vault.orphanCount();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0; // no settings file is the start the other targets run
    static const testsupport::ParlixHome home;
    parlix::Settings settings(home.settingsFile(), std::string_view(reinterpret_cast<const char*>(data), size));
    parlix::I18n i18n(settings);
    parlix::Vault vault(settings, i18n);
    readEverySetting(settings, i18n, vault);
    return 0;
}
