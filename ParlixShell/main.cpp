// The parlix program: names the application, points the log at its file, creates the services
// and the desktop backends once, wires the application over them and runs the event loop with
// the island as the application delegate.
#include "ParlixShell/Desktop/DesktopWays.hpp"
#include "ParlixShell/Dictation/Trigger.hpp"
#include "ParlixShell/Engines/NorvoxParakeetBackend.hpp"
#include "ParlixShell/Engines/Parakeet.hpp"
#include "ParlixShell/Engines/RecognitionEngines.hpp"
#include "ParlixShell/Engines/Transcriber.hpp"
#include "ParlixShell/Flow/App.hpp"
#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "ParlixShell/Media/MediaWatch.hpp"
#include "ParlixShell/Media/MusicControl.hpp"
#include "ParlixShell/Sealed/ArchiveGate.hpp"
#include "ParlixShell/Sealed/ArchiveStore.hpp"
#include "ParlixShell/Sealed/Drafts.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Sealed/Secrets.hpp"
#include "ParlixShell/Sealed/System/SystemKeyStore.hpp"
#include "ParlixShell/Services/AppIdentity.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Services/Vault.hpp"
#include "ParlixShell/Shell/CommandLine.hpp"
#include "ParlixShell/Translation/TranslateSelfTest.hpp"
#include "ParlixShell/Translation/TranslationDownloadUI.hpp"
#include "ParlixShell/Translation/Translator.hpp"
#include "platform/accessibility/AtspiAccessibility.hpp"
#include "platform/audio/capture/PulseAudioBackend.hpp"
#include "platform/auth/PamOwnerAuthenticator.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/ctranslate2/RuntimeTranslatorEngine.hpp"
#include "platform/dispatch/GLibMainQueue.hpp"
#include "platform/input/GnomeAccelerator.hpp"
#include "platform/launch/DesktopUrlOpener.hpp"
#include "platform/media/MprisPlayers.hpp"
#include "platform/ui/DesktopApplication.hpp"
#include "platform/ui/DesktopFileChooser.hpp"
#include "platform/ui/DesktopModalAlert.hpp"
#include "platform/ui/DesktopPageWindow.hpp"
#include "platform/ui/DesktopProgressPanel.hpp"
#include "platform/ui/DesktopScreens.hpp"
#include "platform/ui/DesktopWebView.hpp"
#include "platform/ui/GnomeCustomShortcuts.hpp"
#include "platform/ui/GtkRuntime.hpp"
#include "platform/ui/IndicatorStatusItem.hpp"
#include "platform/ui/SessionBusApplications.hpp"
#include "platform/ui/SessionBusCommandClient.hpp"
#include "platform/ui/SessionBusCommandService.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    auto icon = page.parent_path() / "parlix.svg";
    std::error_code error;
    if (std::filesystem::exists(icon, error)) return icon;
    return std::nullopt;
}

// Hands `command` to the instance that runs on this session bus; the exit status says
// whether it took it.
int sendToRunningInstance(platform::ui::RemoteCommand command) {
    using Outcome = platform::ui::SessionBusCommandClient::Outcome;
    auto result = platform::ui::SessionBusCommandClient::send({.identifier = parlix::appIdentifier}, command);
    switch (result.outcome) {
    case Outcome::delivered: return 0;
    case Outcome::notRunning:
        std::fputs("parlix: Parlix is not running in this session; start it first\n", stderr);
        return 1;
    case Outcome::noBus:
        std::fprintf(stderr, "parlix: no session bus to reach the running Parlix: %s\n", result.detail.c_str());
        return 1;
    case Outcome::refused: std::fprintf(stderr, "parlix: %s\n", result.detail.c_str()); return 1;
    case Outcome::failed:
        std::fprintf(stderr, "parlix: the running Parlix did not take the command: %s\n", result.detail.c_str());
        return 1;
    }
    return 1;
}

// A plain start while an instance runs on this session bus: that instance is told, and this
// one ends with a line saying so.
int handOverToRunningInstance() {
    using Outcome = platform::ui::SessionBusCommandClient::Outcome;
    auto result = platform::ui::SessionBusCommandClient::send({.identifier = parlix::appIdentifier},
                                                              platform::ui::RemoteCommand::activate);
    if (result.outcome == Outcome::delivered) {
        std::fputs("parlix: Parlix is already running in this session; this start was handed to it\n", stdout);
        return 0;
    }
    std::fprintf(stderr, "parlix: Parlix is already running in this session but did not answer: %s\n",
                 result.detail.c_str());
    return 1;
}

// The binding a GNOME shortcut for the command gets: the trigger's key, or the first key choice
// where the trigger is a mouse button.
std::string shortcutBinding(const parlix::Settings& settings) {
    using parlix::Trigger;
    if (auto binding = platform::input::gnomeAccelerator(Trigger::combinationFor(settings.currentTrigger())))
        return *binding;
    for (const auto& option : parlix::Settings::triggerOptions()) {
        if (auto binding = platform::input::gnomeAccelerator(Trigger::combinationFor(option))) return *binding;
    }
    return "";
}

// On GNOME: asks, then adds the desktop's own shortcut for `command`; none elsewhere.
std::function<void()> gnomeShortcutOffer(const parlix::Settings& settings, const parlix::I18n& i18n,
                                         const std::string& command, std::function<void(const std::string&)> flash) {
    if (!parlix::DesktopWays::onGnome()) return {};
    auto shortcuts =
        std::make_shared<platform::ui::GnomeCustomShortcuts>(platform::ui::GnomeCustomShortcuts::Options{});
    if (!shortcuts->available()) return {};
    return [&settings, &i18n, command, flash = std::move(flash), shortcuts] {
        auto binding = shortcutBinding(settings);
        platform::ui::DesktopModalAlert alert;
        int answer = 0;
        try {
            answer = alert.run({i18n.t("trigger.shortcut.ask"),
                                i18n.t("trigger.shortcut.info", {{"keys", binding}, {"command", command}}),
                                {i18n.t("trigger.shortcut.add"), i18n.t("trigger.shortcut.cancel")}});
        } catch (const std::exception& error) {
            parlix::say("сочетание GNOME: окно вопроса не открылось: " + parlix::loggable(error.what()));
            return;
        }
        if (answer != platform::ui::ModalAlert::firstButton) return;
        bool added = shortcuts->put("parlix", {parlix::shownName(), command, binding});
        parlix::say(added ? "сочетание GNOME добавлено: " + binding + " → " + command
                          : "сочетание GNOME не добавилось");
        flash(added ? i18n.t("trigger.shortcut.done", {{"keys", binding}}) : i18n.t("trigger.shortcut.failed"));
    };
}

} // namespace

int main(int argc, char** argv) {
    using namespace parlix;
    auto commandLine = CommandLine::parse({argv + 1, argv + argc});
    switch (commandLine.action) {
    case CommandLine::Action::help: std::fputs(CommandLine::usage(argv[0]).c_str(), stdout); return 0;
    case CommandLine::Action::misuse:
        std::fprintf(stderr, "%s: unknown argument \"%s\"\n%s", argv[0], commandLine.misused.c_str(),
                     CommandLine::usage(argv[0]).c_str());
        return 2;
    case CommandLine::Action::send: return sendToRunningInstance(commandLine.command);
    case CommandLine::Action::run: break;
    }
    // One instance per session: the name on the bus is taken before anything else, so that of
    // two starts only one goes on. Without a bus nothing can tell, and the start goes on.
    using Claim = platform::ui::SessionBusCommandService::Claim;
    platform::ui::SessionBusCommandService commands({.identifier = appIdentifier});
    if (commands.claim() == Claim::heldByAnother) return handOverToRunningInstance();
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
    // Translations run on this program's own engine over the installed kit.
    platform::ctranslate2::installEngineFactory(platform::ctranslate2::RuntimeTranslatorEngine::factory());
    auto executable = executablePath(argv[0]);
    auto resources = (executable.parent_path() / ".." / "Resources").lexically_normal();

    // The services, each created once here and passed to what uses it.
    Settings settings(Settings::defaultFile());
    I18n i18n(settings);
    Vault vault(settings, i18n);
    const auto privateRoot = ArchiveStore::defaultPrivateRoot();
    Secrets secrets({.keyStore = SystemKeyStore::make(), .privateRoot = privateRoot});
    // Before draft recovery reads the folders: what killed writes left there goes.
    ArchiveStore::drafts(secrets, privateRoot).sweepTemporaryFiles();
    ArchiveStore::history(secrets, privateRoot).sweepTemporaryFiles();
    Drafts drafts(ArchiveStore::drafts(secrets, privateRoot));
    ArchiveGate gate({.settings = settings,
                      .i18n = i18n,
                      .authenticator = std::make_shared<platform::auth::PamOwnerAuthenticator>(
                          platform::auth::PamOwnerAuthenticator::Options{.title = shownName(),
                                                                         .passwordPrompt = i18n.t("auth.password")}),
                      .mainQueue = *mainQueue});
    History history({.store = ArchiveStore::history(secrets, privateRoot),
                     .gate = gate,
                     .i18n = i18n,
                     .supportFolder = supportFolder()});
    auto translator = std::make_shared<Translator>(Translator::Dependencies{});
    auto kitDialog = TranslationDownloadUI::make(
        {i18n, std::make_shared<platform::ui::DesktopModalAlert>(), platform::ui::DesktopProgressPanel::factory(), {}});

    // The recognizers: the island prepares them at start-up, shows their reports and releases
    // them at quit.
    auto engines = RecognitionEngines::create({
        .settings = settings,
        .i18n = i18n,
        .parakeet =
            std::make_shared<Parakeet>(Parakeet::Dependencies{.backend = std::make_shared<NorvoxParakeetBackend>()}),
        .firstModel = Island::modelURL(executable),
        .mainQueue = mainQueue.get(),
        .translator = translator,
    });
    SettingsChoices choices({
        .settings = settings,
        .i18n = i18n,
        .kitPresent = [translator] { return translator->kitPresent(); },
        .parakeetLabel = [engines, &i18n] { return Parakeet::menuLabel(engines->parakeet().state(), i18n); },
        .hasModel = [](const std::string& name) { return Transcriber::locate(name).has_value(); },
        .parakeetFailure = [engines] { return engines->parakeet().loadFailure(); },
    });

    platform::ui::DesktopApplication application(iconBeside(resources / "island.html"));
    platform::ui::IndicatorStatusBar statusBar;
    platform::ui::DesktopWebViewFactory webViews;
    platform::ui::DesktopPageWindowFactory windows;
    platform::ui::DesktopScreens screens;
    platform::ui::SessionBusApplications running;
    platform::ui::DesktopFileChooser chooser;
    const auto toggleCommand = executable.string() + " " + CommandLine::option(platform::ui::RemoteCommand::toggle);
    auto ways = DesktopWays::choose({.mainQueue = *mainQueue,
                                     .toggleCommand = toggleCommand,
                                     .files = platform::files::FileSystem::standard(),
                                     .remoteDesktopToken = supportFolder() / "remote-desktop-token",
                                     .log = [](std::string_view line) { say(line); }});
    platform::accessibility::AtspiAccessibility accessibility;
    platform::audio::capture::PulseAudioBackend audio;
    platform::audio::capture::GrantedMicrophoneAccess microphone;
    platform::launch::DesktopUrlOpener opener;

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

    App app({.application = application,
             .statusBar = statusBar,
             .webViews = webViews,
             .windows = windows,
             .screens = screens,
             .runningApplications = running,
             .chooser = chooser,
             .events = *ways.input.events,
             .accessibility = accessibility,
             .inputSources = *ways.layouts,
             .hardware = audio,
             .capture = audio,
             .microphone = microphone,
             .pasteboard = *ways.pasteboard,
             .keys = *ways.keys,
             .opener = opener,
             .mainQueue = *mainQueue,
             .backgroundQueue = platform::dispatch::globalQueue(),
             .recognitionQueue = platform::dispatch::globalQueue(),
             .recoveryQueue = platform::dispatch::globalQueue()},
            {.settings = settings,
             .i18n = i18n,
             .vault = vault,
             .drafts = drafts,
             .history = history,
             .gate = gate,
             .choices = choices},
            {.executable = executable,
             .hooks = {.translateSelfTest = [translator] { TranslateSelfTest::run(*translator); }},
             .recognizer = engines,
             .translator = translator,
             .media = &music,
             .engines = engines.get(),
             .actions = IslandActions::Options{
                 .kitPresent = [translator] { return translator->kitPresent(); },
                 .ensureKit = [kitDialog](std::function<void()> installed) { kitDialog->ensure(std::move(installed)); },
                 .historyPage = resources / "history.html",
                 .title = shownName(),
                 .triggerCommand = toggleCommand,
                 .offerShortcut = gnomeShortcutOffer(settings, i18n, toggleCommand,
                                                     [&app](const std::string& text) { app.island().flash(text); }),
             }});
    auto& island = app.island();
    // `parlix --toggle` and its kin from a desktop shortcut, where the trigger cannot listen.
    if (commands.claim() == Claim::unavailable)
        say("шина сеанса не отдала имя приложения — команды parlix --toggle и второй запуск его не найдут");
    commands.serve([&island](platform::ui::RemoteCommand command) { return island.perform(command); });

    application.run(island);
    // Background work (a recognition, a draft pass, a kit download) may still use the objects
    // above while the process ends, so they are left for the exit to take down rather than
    // destroyed here.
    std::fflush(nullptr);
    std::exit(0); // NOLINT(concurrency-mt-unsafe): the one exit, on the main thread, with the loop ended
}
