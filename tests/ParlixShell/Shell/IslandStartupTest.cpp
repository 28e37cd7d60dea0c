/*
 * Takes the island through its whole life against fakes: launch, page load, timers, clicks,
 * program commands and quit. The fakes and the log write into one shared journal, so the order of
 * steps across different parts can be compared as a single list. launch() stops before the page is
 * loaded; finishLoading() then runs the load sequence, and advance() fires the timers. The command
 * tests use a dictation rig instead, where work stays queued until the test drains it.
 */
#include "ParlixShell/Sealed/Drafts.hpp"
#include "ParlixShell/Shell/CommandLine.hpp"
#include "platform/core/Environment.hpp"
#include "tests/ParlixShell/DictationRig.hpp"
#include "tests/ParlixShell/IslandRig.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parlix;
using platform::input::EventType;
using testsupport::IslandRig;

namespace {

// Journal entries that count as start-up steps. The two webView calls are named in full so that
// other calls on the web view stay out of the list; "webViews." is a separate prefix, since
// "webView." does not match it.
const std::vector<std::string> orderPrefixes = {"log: ",
                                                "hook: ",
                                                "events.",
                                                "application.",
                                                "statusBar.",
                                                "webViews.",
                                                "webView.loadFileURL",
                                                "webView.finishLoading"};

// Picks the start-up steps out of the journal and keeps their order.
std::vector<std::string> startupOrder(const IslandRig& rig) {
    std::vector<std::string> order;
    for (const auto& entry : rig.journal->entries()) {
        for (const auto& prefix : orderPrefixes) {
            if (entry.rfind(prefix, 0) == 0) {
                order.push_back(entry);
                // Stops at the first match, so an entry is listed once even if a later prefix fits
                // it too.
                break;
            }
        }
    }
    return order;
}

// std::count gives a signed number; the cast lets callers compare it with 0u and 1u without a
// signedness warning.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Input sources that count how often the current layout is read.
class CountingSources final : public platform::inputsources::InputSources {
public:
    // Keeps a reference to the wrapped sources, which must therefore outlive this object.
    explicit CountingSources(platform::inputsources::InputSources& inner) : inner_(inner) {}
    std::optional<platform::inputsources::InputSource> currentKeyboardInputSource() override {
        ++reads;
        return inner_.currentKeyboardInputSource();
    }
    std::vector<platform::inputsources::InputSource> enabledInputSources() override {
        return inner_.enabledInputSources();
    }
    bool select(const std::string& id) override { return inner_.select(id); }
    // Grows only when the current layout is asked for; listing or selecting sources leaves it
    // alone.
    int reads = 0;

private:
    platform::inputsources::InputSources& inner_;
};

} // namespace

TEST(IslandStartup, RunsEveryStepInOrderThenTicksAndRecoversDraftsFiveSecondsLater) {
    IslandRig rig;
    rig.accessibility.trusted = true;
    // Written before launch so that recovery has something to find. The 1600 samples are declared
    // as 0.1 s, which makes 16,000 a second.
    ASSERT_TRUE(rig.home.drafts.write(std::vector<float>(1600, 0.25f), 0.1, "", false)) << "a draft to recover";
    rig.launch();
    // The pointer rests on the island, so the first tick expands it.
    rig.screens.mouse = {1400, 30};
    rig.web().finishLoading();
    rig.advance(Island::tickInterval);
    // The tick above has already used up a little time, so this stops just short of 5 s and the
    // next 0.1 s crosses the limit.
    rig.advance(4.9);
    EXPECT_EQ(rig.journalWith("log: черновиков ждёт разбора").size(), 0u) << "not before 5 s";
    rig.advance(0.1);

    // The whole list is compared, so a step that is added, lost or moved fails the test. Entries
    // up to the request for island.html come from launch(), the next two from finishLoading(), and
    // the last two from advance(): the expansion on the first tick, then the one draft written
    // above.
    std::vector<std::string> expected = {
        "application.run",
        "log: запуск Parlix",
        "log: язык интерфейса: en",
        "events.createTap(0x6000400)",
        "log: триггер поднят: Mouse 5 →",
        "hook: connectParakeet",
        "hook: ensureParakeet",
        "hook: ensureWhisperModel",
        "events.addGlobalMonitor(0x40a)",
        "events.addGlobalMonitor(0x200000a)",
        "events.addGlobalMonitor(0x200000a)",
        "application.setMainMenu",
        "statusBar.makeStatusItem",
        "webViews.makeWebView",
        "application.makePanel(0, 0, 120, 40)",
        "webView.loadFileURL(/opt/parlix/Resources/island.html)",
        "webView.finishLoading",
        "log: островок поднят: вёрстка загружена, состояние разложено",
        "log: наведение: раскрылся, ширина 416",
        "log: черновиков ждёт разбора: 1",
    };
    EXPECT_EQ(startupOrder(rig), expected);
    // Read access is given to the folder, not just to island.html, so the page can also load files
    // that lie beside it.
    EXPECT_EQ(rig.web().readAccess(), "/opt/parlix/Resources");
    // The page's messages arrive through this handler; the quit test below checks that it is
    // removed again.
    EXPECT_TRUE(rig.web().hasHandler("dock"));
    EXPECT_FALSE(rig.web().drawsBackground());
    EXPECT_TRUE(rig.panel().isFront());
    EXPECT_EQ(rig.panel().content(), &rig.web());
    EXPECT_FALSE(rig.panel().style().opaque);
    EXPECT_TRUE(rig.panel().style().floating && rig.panel().style().allWorkspaces);
}

TEST(IslandStartup, PageLoadSendsCaptionsBadgesStateAndAnchorInOrder) {
    IslandRig rig;
    rig.inputSources.sources = {{.id = "xkb.layout.ru",
                                 .localizedName = "Russian",
                                 .category = "TISCategoryKeyboardInputSource",
                                 .isSelectCapable = true,
                                 .isEnabled = true,
                                 .languages = {"ru"}}};
    rig.inputSources.currentID = "xkb.layout.ru";
    rig.hooks.badge = [] { return std::string("AUTO"); };
    rig.launch();
    // Drops whatever launch() sent, so that the list below belongs to the load alone.
    rig.takeScripts();
    rig.web().finishLoading();
    auto scripts = rig.takeScripts();
    std::vector<std::string> names;
    // Cuts out the function name: "window." is 7 characters long and the name ends at the first
    // space. In "window.setState && setState('idle')" the space is at 15, so 8 characters from
    // position 7 give "setState".
    for (const auto& script : scripts)
        names.push_back(script.substr(7, script.find(' ') - 7));
    // The order is fixed, so the indexes used below depend on it: captions first, then the badge,
    // the state and the anchor, with the keyboard layout last.
    std::vector<std::string> expected = {"setLabels",       "setProcLabel",       "setMediaLabels",
                                         "setTriggerLabel", "setLanguageReserve", "setLanguage",
                                         "setState",        "setAnchor",          "setUiLang"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(scripts[1], "window.setProcLabel && setProcLabel('Transcribing…', 's')");
    EXPECT_EQ(scripts[3], "window.setTriggerLabel && setTriggerLabel('Mouse 5 →')");
    EXPECT_EQ(scripts[4], "window.setLanguageReserve && setLanguageReserve([\"AUTO\",\"AUTO→EN\",\"ES→EN\"])");
    EXPECT_EQ(scripts[5], "window.setLanguage && setLanguage('AUTO')");
    EXPECT_EQ(scripts[6], "window.setState && setState('idle')");
    EXPECT_EQ(scripts[7], "window.setAnchor && setAnchor('bottom_right', 36, 0.75, 'dot', 'row')");
    // The badge is made from the current layout set above, not from the interface language, which
    // is English in these tests.
    EXPECT_EQ(scripts[8], "window.setUiLang && setUiLang('РУ')");
    EXPECT_TRUE(rig.island->isReady());
}

// A self-test variable lets the program log its first line and then ends the start-up: no language
// line, status item, panel, trigger or event monitor follows.
TEST(IslandStartup, SelfTestsEndTheStartUp) {
    struct Case {
        const char* variable;
        const char* value;
        bool translation;
    };
    for (const Case& c : {Case{"PARLIX_MT_SELFTEST", "", true}, Case{"PARLIX_AUDIO_SELFTEST", "1", false}}) {
        SCOPED_TRACE(c.variable);
        // Must be set before launch(), which reads it. The override ends with each pass of the
        // loop, so the second case does not inherit the first one's variable.
        platform::Environment::ScopedOverride asked(c.variable, std::string(c.value));
        IslandRig rig;
        rig.launch();
        ASSERT_FALSE(rig.logLines().empty());
        EXPECT_EQ(rig.logLines().front(), "запуск Parlix");
        EXPECT_EQ(count(rig.logLines(), "язык интерфейса: en"), 0u);
        EXPECT_EQ(rig.statusBar.lastItem(), nullptr);
        EXPECT_EQ(rig.application.lastPanel(), nullptr);
        EXPECT_EQ(rig.island->trigger(), nullptr);
        EXPECT_TRUE(rig.journalWith("events.").empty());
        // The translation test runs in the background, so its hook appears in the journal only
        // after that queue has been run.
        rig.background.runUntilIdle();
        EXPECT_EQ(rig.journalWith("hook: translateSelfTest").size(), c.translation ? 1u : 0u);
    }
}

TEST(IslandStartup, AWhisperModelLeavesParakeetAlone) {
    IslandRig rig;
    // Written before launch, since the choice of model is made while starting. Parakeet is still
    // connected, but with a Whisper file chosen it is not prepared.
    rig.home.writeSettings(R"({"model": "ggml-base-q5_1.bin"})");
    rig.launch();
    EXPECT_EQ(rig.journalWith("hook: connectParakeet").size(), 1u);
    EXPECT_TRUE(rig.journalWith("hook: ensureParakeet").empty());
}

TEST(IslandStartup, MenusCarryTheApplicationName) {
    IslandRig rig;
    rig.launch();
    // at() throws when the menu is empty, whereas a plain index would read past the end. The size
    // checks below guard the other indexes in the same way.
    const auto& top = rig.application.mainMenu().items.at(0).submenu;
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].title, "О программе Parlix");
    EXPECT_TRUE(top[1].separator);
    EXPECT_EQ(top[2].title, "Выйти из Parlix");
    EXPECT_EQ(top[2].keyEquivalent, "q");

    const auto& status = rig.status();
    EXPECT_EQ(status.autosaveName(), "pro.tovrek.parlix.status");
    EXPECT_TRUE(status.isVisible());
    const auto& items = status.menu().items;
    // The sizes count separators as well, so the titled entries sit at 0, 2 and 4.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].title, "Parlix");
    // An entry without an action serves as a caption and does nothing when chosen.
    EXPECT_FALSE(items[0].action);
    EXPECT_EQ(items[2].title, "All history");
    EXPECT_EQ(items[4].title, "Выйти");

    // Calling the action stands in for a click on the entry, and shows that it is wired and not
    // just titled.
    top[0].action();
    EXPECT_EQ(rig.journalWith("application.showAboutPanel").back(), "application.showAboutPanel(Parlix)");
    items[4].action();
    // The reply "now" means that the island did its closing work at once and does not hold up the
    // quit.
    EXPECT_EQ(rig.application.terminateReply(), platform::ui::TerminateReply::now);
}

TEST(IslandStartup, StatusTitleFollowsThePhaseAndKeepsTheMicrophoneWithoutAnIcon) {
    // Moves the session on from the phase the previous step left, and names the phase it must
    // reach. The steps therefore work only in the order listed: armed(), for example, needs the
    // ticket of the request made one step earlier.
    struct Step {
        void (*enter)(CaptureSession&);
        CapturePhase phase;
    };
    const Step steps[] = {
        {[](CaptureSession&) {}, CapturePhase::idle},
        {[](CaptureSession& c) { c.request(CaptureRoute::dictation); }, CapturePhase::arming},
        {[](CaptureSession& c) { c.armed(c.pending()->ticket); }, CapturePhase::recording},
        {[](CaptureSession& c) { c.stopping(); }, CapturePhase::stopping},
        {[](CaptureSession& c) { c.beginTranscribing(); }, CapturePhase::transcribing},
    };
    for (bool icon : {true, false}) {
        SCOPED_TRACE(icon ? "with an icon" : "without an icon");
        IslandRig rig;
        if (icon) rig.application.icon = "/opt/parlix/Resources/parlix.png";
        rig.launch();
        EXPECT_EQ(rig.status().image().has_value(), icon);
        for (const auto& step : steps) {
            step.enter(rig.island->capture());
            ASSERT_EQ(rig.island->capture().phase(), step.phase);
            // The title is refreshed by a timer and not by the phase change itself, so one
            // interval has to pass before it can be read.
            rig.advance(Island::statusInterval);
            std::string expected(Island::stateIcon(step.phase));
            // With neither a picture nor a state sign the item would have nothing to show in the
            // bar, so the microphone takes the place of the empty title. With an icon the empty
            // title is right.
            if (expected.empty() && !icon) expected = "🎙";
            EXPECT_EQ(rig.status().title(), expected) << rawValue(step.phase);
        }
    }
}

TEST(IslandStartup, StatusTickShowsAnItemTheDesktopHid) {
    IslandRig rig;
    rig.launch();
    // Taken after launch, so that the title set at start-up is not counted below.
    auto changes = rig.status().titleChanges();
    rig.status().hideBySystem();
    rig.advance(Island::statusInterval);
    EXPECT_TRUE(rig.status().isVisible());
    EXPECT_EQ(rig.status().titleChanges(), changes) << "an unchanged title is not set again";
}

TEST(IslandStartup, AClickOutsideTheIslandClosesAnOpenSheetOnce) {
    IslandRig rig;
    rig.load();
    rig.screens.mouse = {200, 700};
    // The point is far from the panel, but with no sheet open the click must pass without a log
    // line.
    rig.fakeEvents.emit({.type = EventType::leftMouseDown});
    EXPECT_EQ(count(rig.logLines(), "клик мимо шторки — закрываю"), 0u) << "no sheet: nothing happens";

    rig.post(R"({"action": "prefs"})");
    ASSERT_TRUE(rig.island->isSheetOpen());
    rig.takeScripts();
    auto frame = rig.panel().frame();
    // The middle of the panel's current frame, so this click is certain to fall inside it,
    // wherever the sheet has put the panel.
    rig.screens.mouse = {frame.midX(), frame.midY()};
    rig.fakeEvents.emit({.type = EventType::leftMouseDown});
    EXPECT_TRUE(rig.island->isSheetOpen()) << "a click on the panel keeps the sheet";

    rig.screens.mouse = {200, 700};
    // A press of another button counts just like the left one.
    rig.fakeEvents.emit({.type = EventType::otherMouseDown, .buttonNumber = 3});
    EXPECT_FALSE(rig.island->isSheetOpen());
    // Covers the whole log of the test, so it also proves that the two earlier clicks wrote
    // nothing.
    EXPECT_EQ(count(rig.logLines(), "клик мимо шторки — закрываю"), 1u);
    EXPECT_EQ(count(rig.takeScripts(), "window.setPrefsOpen && setPrefsOpen(false)"), 1u);
}

TEST(IslandStartup, TypingAndClickingElsewhereReachTheInserter) {
    IslandRig rig;
    rig.launch();
    // The inserter starts out taking the caret to be at a line start. One press elsewhere is
    // enough to withdraw that, with no typing in between.
    ASSERT_TRUE(rig.island->inserter().lineStart());
    rig.fakeEvents.emit({.type = EventType::rightMouseDown});
    EXPECT_FALSE(rig.island->inserter().lineStart());
}

TEST(IslandStartup, AReloadRunsTheLoadSequenceAgainWithOneLayoutTimer) {
    IslandRig rig;
    rig.inputSources.sources = {{.id = "xkb.layout.us",
                                 .localizedName = "English (US)",
                                 .category = "TISCategoryKeyboardInputSource",
                                 .isSelectCapable = true,
                                 .isEnabled = true,
                                 .languages = {"en"}}};
    rig.inputSources.currentID = "xkb.layout.us";
    CountingSources sources(rig.inputSources);
    // Set before launch, so that the layout reads of the start-up and of the timer go through the
    // counter.
    rig.layoutSources = &sources;
    rig.launch();
    rig.web().finishLoading();
    // Gives the timer of the first load time to run, so that the reload meets a live one.
    rig.advance(2.0);
    rig.takeScripts();
    // Loads the page a second time without a new launch. The fresh page knows nothing of what the
    // old one was told, so the badge must be sent again although the layout is the same.
    rig.web().finishLoading();
    auto reloaded = rig.takeScripts();
    EXPECT_EQ(count(reloaded, "window.setUiLang && setUiLang('EN')"), 1u) << "the new page gets its badge";
    EXPECT_EQ(count(reloaded, "window.setAnchor && setAnchor('bottom_right', 36, 0.75, 'dot', 'row')"), 1u);
    EXPECT_EQ(count(rig.logLines(), "островок поднят: вёрстка загружена, состояние разложено"), 2u);

    int before = sources.reads;
    rig.advance(3.0);
    // One timer makes 3 reads in 3 s. Had the first load's timer been left running beside the new
    // one, there would be 6.
    EXPECT_EQ(sources.reads - before, 3) << "one read a second: the old timer stopped";
    EXPECT_EQ(count(rig.takeScripts(), "window.setUiLang && setUiLang('EN')"), 0u)
        << "an unchanged layout sends nothing";
}

TEST(IslandStartup, QuitKeepsARecordingOfAtLeastFourTenthsOfASecondAsADraft) {
    struct Case {
        std::size_t samples;
        bool draft;
    };
    // Counted at 16,000 samples a second, like the draft in the first test, 4800 samples are 0.3 s
    // and fall under the 0.4 s limit, while 43200 are 2.7 s and are kept. The log line gives that
    // length as 2 whole seconds.
    for (const Case& c : {Case{4800, false}, Case{43200, true}}) {
        SCOPED_TRACE(c.samples);
        IslandRig rig;
        rig.hardware.setDevices({{.id = 1,
                                  .name = "Built-in Microphone",
                                  .uid = "mic-1",
                                  .transport = platform::audio::capture::TransportType::builtIn}});
        rig.hardware.setDefaultInput(1);
        rig.capture.addDevice("mic-1");
        rig.load();
        rig.island->recorder().start([] {}, [](RecorderTrouble) {});
        // Starting the recorder only queues the work. The capture session used on the next line
        // exists once the queue has run.
        rig.queue.runUntilIdle();
        rig.capture.lastSession()->deliver(std::vector<float>(c.samples, 0.25f));
        // Runs the queue again so that the delivered samples reach the recorder before the quit.
        rig.queue.runUntilIdle();
        // From here on the journal holds nothing but the steps of quitting.
        rig.journal->clear();

        rig.application.terminate();
        EXPECT_EQ(rig.application.terminateReply(), platform::ui::TerminateReply::now);
        EXPECT_EQ(rig.home.drafts.pending().size(), c.draft ? 1u : 0u);
        // The draft is saved before anything is taken down, and the farewell line comes last. In
        // the short case the draft line is simply missing and the rest keeps its order.
        std::vector<std::string> expected = {"application.terminate"};
        if (c.draft) expected.push_back("log: выход во время записи: сказанное сохранено черновиком (2 с)");
        for (const char* step : {"hook: abandonMediaDebt", "webView.removeScriptMessageHandler(dock)",
                                 "hook: unloadTranscriber", "hook: unloadParakeet", "log: штатное завершение Parlix"})
            expected.push_back(step);
        std::vector<std::string> seen;
        for (const auto& entry : rig.journal->entries()) {
            // Unlike the start-up filter, this one takes in the web view's calls in general,
            // because the removal of the message handler belongs to the sequence.
            if (entry.rfind("log: ", 0) == 0 || entry.rfind("hook: ", 0) == 0 || entry.rfind("application.", 0) == 0 ||
                entry.rfind("webView.", 0) == 0)
                seen.push_back(entry);
        }
        EXPECT_EQ(seen, expected);
        EXPECT_FALSE(rig.island->recorder().isOpen());

        // The tick stopped first: moving over the island no longer expands it.
        rig.screens.mouse = {1400, 30};
        // The same pointer position expands the island in the first test, so a tick that was still
        // running would show here.
        rig.advance(1.0);
        EXPECT_FALSE(rig.island->isExpanded());
    }
}

// Walks one session through start, stop and two toggles. The same toggle first starts and then
// stops, depending on the phase it finds.
TEST(IslandCommandsTest, TheProgramsCommandsStartAndStopTheDictationAndAreLogged) {
    using platform::ui::RemoteCommand;
    testsupport::DictationRig rig;
    rig.start();
    struct Step {
        RemoteCommand command;
        CapturePhase after;
        const char* line;
    };
    for (const auto& step : {Step{RemoteCommand::start, CapturePhase::recording, "команда: --start"},
                             Step{RemoteCommand::stop, CapturePhase::idle, "команда: --stop"},
                             Step{RemoteCommand::toggle, CapturePhase::recording, "команда: --toggle"},
                             Step{RemoteCommand::toggle, CapturePhase::idle, "команда: --toggle"}}) {
        SCOPED_TRACE(step.line);
        // The index of the next log line. The command must be logged before anything it leads to,
        // while further lines may follow it.
        auto before = rig.logLines().size();
        rig.island->perform(step.command);
        rig.drain();
        // A started dictation stays in arming until sound arrives, so half a second of speech is
        // fed to bring it to recording. After a stop the phase is already idle and nothing is fed.
        if (rig.island->capture().phase() == CapturePhase::arming) rig.feed(testsupport::speech(0.5));
        EXPECT_EQ(rig.island->capture().phase(), step.after);
        ASSERT_GT(rig.logLines().size(), before);
        EXPECT_EQ(rig.logLines()[before], step.line);
    }
}

TEST(IslandCommandsTest, ACommandThatCannotActSaysWhyAndWhileADictationIsRecognisedNothingStarts) {
    using platform::ui::RemoteCommand;
    testsupport::DictationRig rig;
    rig.start();
    auto& island = *rig.island;
    // An empty result means the command was accepted; a refused one returns the text for the
    // caller, and the log gets a reason of its own.
    EXPECT_EQ(island.perform(RemoteCommand::activate), std::nullopt) << "a second start only says it happened";
    EXPECT_EQ(rig.logLines().back(), "команда: повторный запуск — второй экземпляр не нужен, работаю дальше");
    EXPECT_EQ(island.perform(RemoteCommand::stop), CommandLine::refusal(CommandRefusal::notRecording));
    EXPECT_EQ(rig.logLines().back(), "остановить нечего — запись не идёт");
    EXPECT_EQ(island.perform(RemoteCommand::start), std::nullopt);
    rig.drain();
    rig.feed(testsupport::speech(0.5));
    ASSERT_EQ(island.capture().phase(), CapturePhase::recording);
    // A second start does not restart or stop the running dictation. It is refused with a
    // different reason than the stop at rest above.
    EXPECT_EQ(island.perform(RemoteCommand::start), CommandLine::refusal(CommandRefusal::recording));
    // Not drained on purpose: draining would finish the recognition and lose the phase the rest of
    // the test needs.
    EXPECT_EQ(island.perform(RemoteCommand::stop), std::nullopt);
    // The recognition waits on its queue: the dictation is being recognised.
    ASSERT_EQ(island.capture().phase(), CapturePhase::transcribing);
    // Runs the work queued by the stop, but not the recognition itself, which is finished only by
    // drain() at the end.
    rig.queue.runUntilIdle();
    for (auto command : {RemoteCommand::start, RemoteCommand::stop, RemoteCommand::toggle}) {
        SCOPED_TRACE(CommandLine::option(command));
        auto before = rig.logLines().size();
        EXPECT_EQ(island.perform(command), CommandLine::refusal(CommandRefusal::recognising));
        auto lines = rig.logLines();
        // Exactly two lines: the command at index before, then the reason it was refused at before
        // + 1.
        ASSERT_EQ(lines.size(), before + 2);
        // Stop is told there is nothing to stop. Toggle shares the wording of start, since with no
        // recording running it could only have begun one.
        EXPECT_EQ(lines[before + 1], command == RemoteCommand::stop
                                         ? "остановить нечего — идёт распознавание прошлой записи"
                                         : "запись не начата — идёт распознавание прошлой записи");
    }
    // Finishes the recognition. Had a refused start or toggle been kept for later, the recorder
    // would open now or a second recognition would be counted.
    rig.drain();
    EXPECT_EQ(island.capture().phase(), CapturePhase::idle) << "no command taken during the recognition acts later";
    EXPECT_FALSE(island.recorder().isOpen());
    EXPECT_EQ(rig.recognitions.size(), 1u);
}
