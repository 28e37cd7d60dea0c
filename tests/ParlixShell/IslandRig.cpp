/*
 * Builds the island on fakes for the shell tests and reads back what it did. make() fills the
 * unset hooks with journal writers and hands the rig's fakes, queues and callbacks to one App;
 * launch() and load() build on it. Calls and log lines end up in the shared journal, which
 * journalWith() and logLines() filter by prefix, while takeScripts() reads the web view's scripts
 * from a stored position.
 */
#include "tests/ParlixShell/IslandRig.hpp"

#include "platform/core/Json.hpp"

#include <cstdio>

namespace testsupport {
namespace {

std::string hex(platform::input::EventMask mask) {
    char text[32];
    // The cast matches %llx whatever integer type the mask has. A 64-bit value needs at most 19
    // bytes with "0x" and the terminator, so 32 are enough; a mask of 1024 gives "0x400".
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(mask));
    return text;
}

// A hook that only writes its name to the journal.
void record(std::function<void()>& hook, platform::ui::FakeJournal& journal, const std::string& name) {
    // A hook the test has set is left alone and so writes no "hook: " entry of its own. The
    // journal is captured by reference and must outlive the hook, whereas the name is copied.
    if (!hook) hook = [&journal, name] { journal.add("hook: " + name); };
}

} // namespace

std::unique_ptr<platform::input::EventTap> JournalInputEvents::createTap(platform::input::EventMask mask,
                                                                         Handler handler) {
    // Written before the call is forwarded, so the attempt is in the journal whatever createTap
    // returns.
    journal_.add("events.createTap(" + hex(mask) + ")");
    return events_.createTap(mask, std::move(handler));
}

std::unique_ptr<platform::input::GlobalMonitor> JournalInputEvents::addGlobalMonitor(platform::input::EventMask mask,
                                                                                     Handler handler) {
    journal_.add("events.addGlobalMonitor(" + hex(mask) + ")");
    return events_.addGlobalMonitor(mask, std::move(handler));
}

platform::ui::Screen standardDisplay() { return {{0, 0, 1440, 900}, {0, 0, 1440, 875}, 1}; }

IslandRig::IslandRig() {
    screens.displays = {standardDisplay()};
    screens.mouse = {700, 500};
    accessibility.trusted = false;
    // Once trusted, a field that takes text, and shows none of it, has the focus.
    accessibility.focused = platform::accessibility::FakeFocusedField{};
}

// The app holds references and callbacks into the rig, so it goes first, while the other members
// are still alive.
IslandRig::~IslandRig() { app.reset(); }

parlix::Island& IslandRig::make() {
    // Later calls return the same island, so hooks are filled in and the app is built once per
    // rig.
    if (island) return *island;
    record(media.onQuit, *journal, "abandonMediaDebt");
    record(hooks.translateSelfTest, *journal, "translateSelfTest");
    record(hooks.insertLastRecord, *journal, "insertLastRecord");
    record(hooks.cycleLanguage, *journal, "cycleLanguage");
    record(hooks.handleUilang, *journal, "handleUilang");
    record(hooks.showHistoryWindow, *journal, "showHistoryWindow");
    // This hook takes arguments, which record() cannot write. A null value is journalled as
    // "none", for example "hook: applySetting(key, none)".
    if (!hooks.applySetting) {
        hooks.applySetting = [this](const std::string& key, const platform::Json* value) {
            journal->add("hook: applySetting(" + key + ", " + (value ? value->dump() : "none") + ")");
        };
    }
    // The "in use" pointers are followed here, so pointing one elsewhere after this has no effect
    // on the app. Both capture queues stay on the rig's own queue even when mainQueueInUse points
    // to another.
    app = std::make_unique<parlix::App>(
        parlix::Desktop{.application = *applicationInUse,
                        .statusBar = *statusBarInUse,
                        .webViews = *webViewsInUse,
                        .windows = windows,
                        .screens = *screensInUse,
                        .runningApplications = running,
                        .chooser = chooser,
                        .events = *eventsInUse,
                        .accessibility = accessibility,
                        .inputSources = *layoutSources,
                        .hardware = hardware,
                        .capture = capture,
                        .microphone = *microphoneAccess,
                        .pasteboard = *pasteboardInUse,
                        .keys = *keysInUse,
                        .opener = opener,
                        .mainQueue = *mainQueueInUse,
                        .backgroundQueue = background,
                        .recognitionQueue = recognitionQueue,
                        .recoveryQueue = recoveryQueue},
        home.services(choices),
        parlix::App::Options{.executable = executable,
                             .hooks = hooks,
                             .recognizer = recognizerInUse,
                             .translator = translator,
                             .media = &media,
                             .engines = enginesInUse,
                             .actions = actions,
                             .log = [this](std::string_view line) { journal->add("log: " + std::string(line)); },
                             .exit = [this](int status) { exits.push_back(status); },
                             .captureSessionQueue = &queue,
                             .captureTapQueue = &queue});
    island = &app->island();
    return *island;
}

parlix::Island& IslandRig::launch() {
    // Read before make() sets island; a repeated launch(), or load() after launch(), therefore
    // does not run the application again.
    bool fresh = !island;
    make();
    if (fresh) application.run(*island);
    return *island;
}

parlix::Island& IslandRig::load() {
    launch();
    web().finishLoading();
    return *island;
}

std::vector<std::string> IslandRig::takeScripts() const {
    const auto& all = web().scripts();
    // With 3 scripts taken and 5 held, the last 2 are returned. The min keeps the start within the
    // list if the latest view holds fewer scripts than were taken before.
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(scriptsTaken_, all.size())),
                                   all.end());
    scriptsTaken_ = all.size();
    return fresh;
}

std::vector<std::string> IslandRig::journalWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& entry : journal->entries()) {
        // Searching backwards from position 0 can match only at the start, so the prefix found
        // later in an entry does not count.
        if (entry.rfind(prefix, 0) == 0) found.push_back(entry);
    }
    return found;
}

std::vector<std::string> IslandRig::logLines() const {
    auto lines = journalWith("log: ");
    // Each entry here is known to start with "log: ", so cutting 5 characters leaves exactly the
    // message.
    for (auto& line : lines)
        line.erase(0, 5);
    return lines;
}

void IslandRig::tickAt(platform::ui::Point mouse) {
    // The pointer moves first so that this tick sees the new position. The island must have been
    // made already.
    screens.mouse = mouse;
    island->tick();
}

} // namespace testsupport
