// The parlix program: names the application, points the log at its file, creates the services
// and the desktop backends once, wires the application over them and runs the event loop with
// the island as the application delegate.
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
#include "ParlixShell/Shell/InputWayChooser.hpp"
#include "ParlixShell/Translation/TranslateSelfTest.hpp"
#include "ParlixShell/Translation/TranslationDownloadUI.hpp"
#include "ParlixShell/Translation/Translator.hpp"
#include "platform/accessibility/AtspiAccessibility.hpp"
#include "platform/audio/capture/PulseAudioBackend.hpp"
#include "platform/auth/PamOwnerAuthenticator.hpp"
#include "platform/core/Environment.hpp"
#include "platform/ctranslate2/RuntimeTranslatorEngine.hpp"
#include "platform/dispatch/GLibMainQueue.hpp"
#include "platform/core/PosixFileSystem.hpp"
#include "platform/input/EvdevInputEvents.hpp"
#include "platform/input/GnomeAccelerator.hpp"
#include "platform/input/PortalShortcutInputEvents.hpp"
#include "platform/input/UdevDeviceWatch.hpp"
#include "platform/input/X11InputEvents.hpp"
#include "platform/inputsources/GnomeInputSources.hpp"
#include "platform/inputsources/KdeInputSources.hpp"
#include "platform/inputsources/XkbInputSources.hpp"
#include "platform/launch/DesktopUrlOpener.hpp"
#include "platform/media/MprisPlayers.hpp"
#include "platform/pasteboard/DataControlPasteboard.hpp"
#include "platform/pasteboard/GtkPasteboard.hpp"
#include "platform/pasteboard/NoKeyPoster.hpp"
#include "platform/pasteboard/RemoteDesktopKeyPoster.hpp"
#include "platform/pasteboard/VirtualKeyboardKeyPoster.hpp"
#include "platform/pasteboard/WaylandDisplay.hpp"
#include "platform/pasteboard/XTestKeyPoster.hpp"
#include "platform/portal/Portal.hpp"
#include "platform/ui/DesktopApplication.hpp"
#include "platform/ui/DesktopFileChooser.hpp"
#include "platform/ui/DesktopModalAlert.hpp"
#include "platform/ui/DesktopPageWindow.hpp"
#include "platform/ui/DesktopProgressPanel.hpp"
#include "platform/ui/DesktopScreens.hpp"
#include "platform/ui/DesktopWebView.hpp"
#include "platform/ui/GtkRuntime.hpp"
#include "platform/ui/IndicatorStatusItem.hpp"
#include "platform/ui/GnomeCustomShortcuts.hpp"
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

// Ctrl+V the way the session allows, logged once: on Wayland the compositor's virtual keyboard
// (no consent to ask), else the remote-desktop portal's keyboard (XTest reaches only X11
// windows there); else XTest; with none every text waits on the clipboard. The portal's consent
// is asked at start, not in the middle of a dictation.
std::unique_ptr<platform::pasteboard::KeyPoster>
pasteKeys(std::shared_ptr<platform::pasteboard::WaylandDisplay> wayland, platform::portal::Portal* portal) {
    using namespace platform::pasteboard;
    std::unique_ptr<KeyPoster> keys;
    const char* description = NoKeyPoster::description;
    if (auto virtualKeys = VirtualKeyboardKeyPoster::create(wayland)) {
        keys = std::move(virtualKeys);
        description = VirtualKeyboardKeyPoster::description;
    } else if (wayland && portal && RemoteDesktopKeyPoster::isAvailable(*portal)) {
        auto remote =
            std::make_unique<RemoteDesktopKeyPoster>(*portal, parlix::supportFolder() / "remote-desktop-token");
        remote->connect();
        keys = std::move(remote);
        description = RemoteDesktopKeyPoster::description;
    } else if (XTestKeyPoster::isAvailable()) {
        keys = std::make_unique<XTestKeyPoster>();
        description = XTestKeyPoster::description;
    } else {
        keys = std::make_unique<NoKeyPoster>();
    }
    parlix::say(std::string("вставка: Ctrl+V — ") + description);
    return keys;
}

// The clipboard, logged once: on Wayland the data-control protocol where the compositor offers
// it (GTK may own the clipboard there only while one of its windows has the focus), else GTK's.
std::unique_ptr<platform::pasteboard::Pasteboard>
clipboard(std::shared_ptr<platform::pasteboard::WaylandDisplay> wayland) {
    using namespace platform::pasteboard;
    if (auto dataControl = DataControlPasteboard::create(std::move(wayland))) {
        parlix::say(std::string("буфер обмена: ") + DataControlPasteboard::description);
        return dataControl;
    }
    parlix::say("буфер обмена: GTK");
    return std::make_unique<GtkPasteboard>();
}

// The session bus (a reference of the process's one connection); null when it cannot be reached.
platform::glib::ObjectPtr<GDBusConnection> sessionBus() {
    return platform::glib::ObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

// The keyboard layouts from the desktop that keeps them, logged once: KDE's keyboard service,
// GNOME's input sources, else the XKB groups of an X11 session.
std::unique_ptr<platform::inputsources::InputSources> layoutSource() {
    using namespace platform::inputsources;
    if (auto bus = sessionBus()) {
        auto kde = std::make_unique<KdeInputSources>(std::move(bus));
        if (kde->isAvailable()) {
            parlix::say(std::string("раскладки: ") + KdeInputSources::description);
            return kde;
        }
    }
    auto desktops = platform::Environment::get("XDG_CURRENT_DESKTOP").value_or("");
    if (desktops.find("GNOME") != std::string::npos) {
        if (auto gnome = GnomeInputSources::open(); gnome && gnome->hasSources()) {
            parlix::say(std::string("раскладки: ") + GnomeInputSources::description);
            return gnome;
        }
    }
    parlix::say(std::string("раскладки: ") + XkbInputSources::description);
    return std::make_unique<XkbInputSources>();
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
    case Outcome::failed:
        std::fprintf(stderr, "parlix: the running Parlix did not take the command: %s\n", result.detail.c_str());
        return 1;
    }
    return 1;
}

// The ways the trigger may watch input, best first: X11 on an X11 session; on Wayland the
// kernel's input devices where the user may read them, then the desktop's global-shortcuts
// portal, then X11 through XWayland, which sees only the X11 windows. `portal` keeps the portal
// connection the portal way is made on (null without a session bus).
std::vector<parlix::InputWayChooser::Way> inputWays(platform::dispatch::Queue& mainQueue,
                                                    platform::portal::Portal* portal) {
    using namespace platform::input;
    bool wayland = platform::Environment::isSet("WAYLAND_DISPLAY");
    auto x11 = [&mainQueue]() -> std::unique_ptr<InputEvents> { return std::make_unique<X11InputEvents>(mainQueue); };
    return {
        {X11InputEvents::description, [wayland] { return !wayland && X11InputEvents::isAvailable(); }, x11},
        {EvdevInputEvents::description,
         [] {
             platform::files::PosixFileSystem files;
             return EvdevInputEvents::isAvailable(files);
         },
         []() -> std::unique_ptr<InputEvents> {
             try {
                 return std::make_unique<EvdevInputEvents>(std::make_unique<UdevDeviceWatch>(), EvdevKeymap({}));
             } catch (const std::exception& error) {
                 parlix::say("триггер: устройства ввода не читаются: " + parlix::loggable(error.what()));
                 return nullptr;
             }
         }},
        {PortalShortcutInputEvents::description,
         [portal] { return portal && PortalShortcutInputEvents::isAvailable(*portal); },
         [portal]() -> std::unique_ptr<InputEvents> { return std::make_unique<PortalShortcutInputEvents>(*portal); }},
        {"X11 через XWayland: сочетание видно только в окнах X11", [wayland] { return wayland && X11InputEvents::isAvailable(); },
         x11},
    };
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
    auto desktop = platform::Environment::get("XDG_CURRENT_DESKTOP").value_or("");
    if (desktop.find("GNOME") == std::string::npos) return {};
    auto shortcuts = std::make_shared<platform::ui::GnomeCustomShortcuts>(platform::ui::GnomeCustomShortcuts::Options{});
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
        parlix::say(added ? "сочетание GNOME добавлено: " + binding + " → " + command : "сочетание GNOME не добавилось");
        flash(added ? i18n.t("trigger.shortcut.done", {{"keys", binding}}) : i18n.t("trigger.shortcut.failed"));
    };
}

// The running instance's answer to a command from a second start of the program.
void perform(parlix::DictationSession& dictation, platform::ui::RemoteCommand command) {
    using platform::ui::RemoteCommand;
    parlix::say("команда: " + parlix::CommandLine::option(command));
    switch (command) {
    case RemoteCommand::toggle: dictation.toggleRecording(); return;
    case RemoteCommand::start: dictation.startRecording(); return;
    case RemoteCommand::stop: dictation.stopRecording(); return;
    }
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
    // The desktop portal on the session bus (none when the bus cannot be reached), told once
    // which application this is before the trigger's and the paste's ways ask it anything. Only
    // a Wayland session uses it.
    const bool waylandSession = platform::Environment::isSet("WAYLAND_DISPLAY");
    auto portal = waylandSession ? platform::portal::Portal::onSessionBus() : nullptr;
    if (portal) portal->registerApplication(parlix::appIdentifier);
    const auto toggleCommand = executable.string() + " " + CommandLine::option(platform::ui::RemoteCommand::toggle);
    auto input = InputWayChooser::choose(inputWays(*mainQueue, portal.get()), toggleCommand,
                                         [](std::string_view line) { say(line); });
    auto& events = *input.events;
    platform::accessibility::AtspiAccessibility accessibility;
    auto inputSources = layoutSource();
    platform::audio::capture::PulseAudioBackend audio;
    platform::audio::capture::GrantedMicrophoneAccess microphone;
    // The compositor of a Wayland session, spoken to without a window; none on X11.
    auto wayland = waylandSession ? platform::pasteboard::WaylandDisplay::connect() : nullptr;
    auto pasteboard = clipboard(wayland);
    auto keys = pasteKeys(wayland, portal.get());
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
             .events = events,
             .accessibility = accessibility,
             .inputSources = *inputSources,
             .hardware = audio,
             .capture = audio,
             .microphone = microphone,
             .pasteboard = *pasteboard,
             .keys = *keys,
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
    platform::ui::SessionBusCommandService commands(
        {.identifier = appIdentifier},
        [&island](platform::ui::RemoteCommand command) { perform(island.dictation(), command); });

    application.run(island);
    // Background work (a recognition, a draft pass, a kit download) may still use the objects
    // above while the process ends, so they are left for the exit to take down rather than
    // destroyed here.
    std::fflush(nullptr);
    std::exit(0); // NOLINT(concurrency-mt-unsafe): the one exit, on the main thread, with the loop ended
}
