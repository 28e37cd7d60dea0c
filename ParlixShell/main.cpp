// The parlix program: names the application, points the log at its file, wires the desktop
// backends and runs the event loop with the island as the application delegate.
#include "ParlixShell/AppIdentity.hpp"
#include "ParlixShell/ArchiveGate.hpp"
#include "ParlixShell/ArchiveStore.hpp"
#include "ParlixShell/Companions.hpp"
#include "ParlixShell/Island.hpp"
#include "ParlixShell/Log.hpp"
#include "ParlixShell/MediaWatch.hpp"
#include "ParlixShell/MusicControl.hpp"
#include "ParlixShell/RecognitionEngines.hpp"
#include "ParlixShell/Secrets.hpp"
#include "ParlixShell/SettingsChoices.hpp"
#include "ParlixShell/SystemKeyStore.hpp"
#include "ParlixShell/TranslateSelfTest.hpp"
#include "ParlixShell/TranslationDownloadUI.hpp"
#include "platform/accessibility/AtspiAccessibility.hpp"
#include "platform/audio/capture/PulseAudioBackend.hpp"
#include "platform/auth/PamOwnerAuthenticator.hpp"
#include "platform/coreml/mlprogram/MLProgramFormat.hpp"
#include "platform/ctranslate2/RuntimeTranslatorEngine.hpp"
#include "platform/dispatch/GLibMainQueue.hpp"
#include "platform/input/X11InputEvents.hpp"
#include "platform/inputsources/XkbInputSources.hpp"
#include "platform/launch/DesktopUrlOpener.hpp"
#include "platform/media/MprisPlayers.hpp"
#include "platform/pasteboard/GtkPasteboard.hpp"
#include "platform/pasteboard/XTestKeyPoster.hpp"
#include "platform/ui/DesktopApplication.hpp"
#include "platform/ui/DesktopFileChooser.hpp"
#include "platform/ui/DesktopPageWindow.hpp"
#include "platform/ui/DesktopScreens.hpp"
#include "platform/ui/DesktopWebView.hpp"
#include "platform/ui/GtkRuntime.hpp"
#include "platform/ui/IndicatorStatusItem.hpp"
#include "platform/ui/SessionBusApplications.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

namespace {

// The running program, so that the resources are found beside it wherever it was started from.
std::filesystem::path executablePath(const char* argv0) {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return self;
    return std::filesystem::absolute(argv0, error);
}

// The application's icon, when one is shipped beside the island page.
std::optional<std::filesystem::path> iconBeside(const std::filesystem::path& page) {
    auto icon = page.parent_path() / "parlix.png";
    std::error_code error;
    if (std::filesystem::exists(icon, error)) return icon;
    return std::nullopt;
}

} // namespace

int main(int, char** argv) {
    using namespace parlix;
    // No bundle on Linux: the built-in name, shown as it is.
    setAppName(defaultAppName);
    setShownName(appName());
    setLogPath(supportFolder() / "parlix.log");

    try {
        platform::ui::requireGtk();
    } catch (const std::exception& error) {
        say("запуск невозможен: " + loggable(error.what()));
        return 1;
    }
    auto mainQueue = std::make_shared<platform::dispatch::GLibMainQueue>();
    platform::dispatch::installMainQueue(mainQueue);
    Secrets::useKeyStore(SystemKeyStore::make());
    // Before draft recovery reads the folders: what killed writes left there goes.
    ArchiveStore::drafts().sweepTemporaryFiles();
    ArchiveStore::history().sweepTemporaryFiles();
    // Translations run on this program's own engine over the installed kit.
    platform::ctranslate2::installEngineFactory(platform::ctranslate2::RuntimeTranslatorEngine::factory());
    ArchiveGate::configure(std::make_shared<platform::auth::PamOwnerAuthenticator>(), *mainQueue);

    auto executable = executablePath(argv[0]);
    auto page = (executable.parent_path() / ".." / "Resources" / "island.html").lexically_normal();
    platform::ui::DesktopApplication application(iconBeside(page));
    platform::ui::IndicatorStatusBar statusBar;
    platform::ui::DesktopWebViewFactory webViews;
    platform::ui::DesktopScreens screens;
    platform::ui::SessionBusApplications running;
    platform::input::X11InputEvents events(*mainQueue);
    platform::accessibility::AtspiAccessibility accessibility;
    platform::inputsources::XkbInputSources inputSources;
    platform::audio::capture::PulseAudioBackend audio;
    platform::audio::capture::GrantedMicrophoneAccess microphone;
    platform::pasteboard::GtkPasteboard pasteboard;
    platform::pasteboard::XTestKeyPoster keys;

    // The hub's compiled models are ML Program bundles: the model runtime runs them on the CPU.
    platform::coreml::mlprogram::MLProgramFormat::registerShared();
    // The recognizers: Parakeet is prepared at start-up, both are released at quit, and
    // Parakeet's reports show as the island's hints.
    RecognitionEngines::Dependencies recognizers;
    recognizers.firstModel = Island::modelURL(executable);
    recognizers.mainQueue = mainQueue.get();
    auto engines = RecognitionEngines::create(std::move(recognizers));
    IslandHooks hooks;
    hooks.translateSelfTest = [] { TranslateSelfTest::run(); };
    hooks.connectParakeet = [engines] { engines->connectParakeet(); };
    hooks.ensureParakeet = [engines] { engines->ensureParakeet(); };
    hooks.unloadParakeet = [engines] { engines->unloadParakeet(); };
    hooks.unloadTranscriber = [engines] { engines->unloadTranscriber(); };
    Island island({.application = application,
                   .statusBar = statusBar,
                   .webViews = webViews,
                   .screens = screens,
                   .runningApplications = running,
                   .events = events,
                   .accessibility = accessibility,
                   .inputSources = inputSources,
                   .hardware = audio,
                   .capture = audio,
                   .microphone = microphone,
                   .pasteboard = pasteboard,
                   .keys = keys,
                   .mainQueue = *mainQueue,
                   .backgroundQueue = platform::dispatch::globalQueue(),
                   .executable = executable,
                   .hooks = hooks});
    engines->setFlash([&island](const std::string& text, double seconds) { island.flash(text, seconds); });

    // The recording road, draft recovery, the sheets' rows and actions and the history window.
    SettingsChoices::configure({
        .parakeetLabel = [engines] { return Parakeet::menuLabel(engines->parakeet().state()); },
        .hasModel = [](const std::string& name) { return Transcriber::locate(name).has_value(); },
    });
    // Media that plays when a recording starts is paused and the same player resumed after it;
    // players are read in process over the session bus.
    platform::media::MprisPlayers players;
    MediaWatch mediaWatch(players);
    MusicControl music({
        .mainQueue = *mainQueue,
        .readState = [&mediaWatch] { return mediaWatch.nativeState(); },
        .sender = [&players](platform::media::MediaCommand command,
                             const std::string& owner) { return players.send(owner, command); },
    });
    platform::launch::DesktopUrlOpener opener;
    platform::ui::DesktopFileChooser chooser;
    platform::ui::DesktopPageWindowFactory windows;
    Companions companions({
        .island = island,
        .microphone = microphone,
        .accessibility = accessibility,
        .opener = opener,
        .chooser = chooser,
        .windows = windows,
        .mainQueue = *mainQueue,
        .recognitionQueue = platform::dispatch::globalQueue(),
        .recoveryQueue = platform::dispatch::globalQueue(),
        .recognise = [engines](std::vector<float> samples, const std::optional<std::string>& language,
                               bool translate) { return engines->recognise(std::move(samples), language, translate); },
        .pauseMedia = [&music] { music.pauseForRecording(); },
        .resumeMedia = [&music] { music.resumeAfterRecording(); },
        .ensureKit =
            [](std::function<void()> installed) { TranslationDownloadUI::shared().ensure(std::move(installed)); },
        .switchEngine = [engines](const std::string& model) { engines->useModel(model); },
        .historyPage = (executable.parent_path() / ".." / "Resources" / "history.html").lexically_normal(),
        .title = shownName(),
    });
    application.run(island);
    music.abandonDebtOnQuit();
    engines->setFlash({});
    return 0;
}
