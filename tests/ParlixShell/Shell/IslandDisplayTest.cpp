// The island page in a real web view on a private X display: the native side calls the page
// functions, the page answers through "dock", and a picture of the island is kept.
#include "ParlixShell/Companions/App.hpp"
#include "ParlixShell/Flow/SettingsChoices.hpp"
#include "platform/accessibility/FakeAccessibility.hpp"
#include "platform/audio/capture/FakeAudioHardware.hpp"
#include "platform/audio/capture/FakeCaptureSystem.hpp"
#include "platform/core/Json.hpp"
#include "platform/dispatch/GLibMainQueue.hpp"
#include "platform/input/FakeInputEvents.hpp"
#include "platform/launch/FakeUrlOpener.hpp"
#include "platform/pasteboard/FakePasteboard.hpp"
#include "platform/ui/DesktopApplication.hpp"
#include "platform/ui/DesktopScreens.hpp"
#include "platform/ui/DesktopWebView.hpp"
#include "platform/ui/FakeFileChooser.hpp"
#include "platform/ui/FakePageWindow.hpp"
#include "platform/ui/FakeRunningApplications.hpp"
#include "platform/ui/FakeStatusItem.hpp"
#include "platform/ui/GtkRuntime.hpp"
#include "tests/ParlixShell/SealedHome.hpp"
#include "tests/support/XvfbDisplay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <glib.h>

using namespace parlix;

namespace {

// Every wait on the page is bounded by this.
constexpr double waitSeconds = 30;

// Runs the main context until `done` holds or the time is up; false when the time ran out.
template <class Predicate> bool pumpUntil(Predicate done, double seconds = waitSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // A wake-up every 20 ms, so the loop never sleeps past the deadline.
    guint wake = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return done();
}

// A real web view that also remembers the actions the page posted to "dock".
class RecordingWebView final : public platform::ui::WebView {
public:
    explicit RecordingWebView(const platform::ui::Rect& frame) : inner(frame) {}

    void addScriptMessageHandler(const std::string& name, MessageHandler handler) override {
        inner.addScriptMessageHandler(name, [this, handler](const platform::ui::ScriptMessage& message) {
            if (message.body->is_object() && message.body->contains("action"))
                actions.push_back(message.body->at("action").get<std::string>());
            bodies.push_back(*message.body);
            handler(message);
        });
    }
    void removeScriptMessageHandler(const std::string& name) override { inner.removeScriptMessageHandler(name); }
    void setLoadFinishedHandler(std::function<void()> handler) override { inner.setLoadFinishedHandler(handler); }
    void setDrawsBackground(bool draws) override { inner.setDrawsBackground(draws); }
    void setFrame(const platform::ui::Rect& frame) override { inner.setFrame(frame); }
    void loadFileURL(const std::filesystem::path& file, const std::filesystem::path& access) override {
        inner.loadFileURL(file, access);
    }
    void evaluateJavaScript(const std::string& script) override { inner.evaluateJavaScript(script); }
    void evaluateJavaScript(const std::string& script, Completion completion) override {
        inner.evaluateJavaScript(script, completion);
    }
    void* nativeView() override { return inner.nativeView(); }

    // The page's answer to `script`, waiting for it.
    std::optional<std::string> query(const std::string& script) {
        std::optional<platform::ui::ScriptResult> result;
        inner.evaluateJavaScript(script, [&result](const platform::ui::ScriptResult& answer) { result = answer; });
        if (!pumpUntil([&result] { return result.has_value(); })) return std::nullopt;
        if (result->error) return "error: " + *result->error;
        return result->value.value_or("");
    }
    bool posted(const std::string& action, const char* name = nullptr) const {
        return std::any_of(bodies.begin(), bodies.end(), [&](const platform::Json& body) {
            return body.value("action", "") == action && (!name || body.value("name", "") == name);
        });
    }

    platform::ui::DesktopWebView inner;
    std::vector<std::string> actions;
    std::vector<platform::Json> bodies;
};

class RecordingWebViews final : public platform::ui::WebViewFactory {
public:
    std::unique_ptr<platform::ui::WebView> makeWebView(const platform::ui::Rect& frame) override {
        auto view = std::make_unique<RecordingWebView>(frame);
        last = view.get();
        return view;
    }
    RecordingWebView* last = nullptr;
};

void useEnvironment(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

} // namespace

TEST(IslandDisplay, TheIslandPageAnswersTheNativeSideInARealWebView) {
    testsupport::SealedHome home;
    testsupport::XvfbDisplay display;
    // The one reason to skip: this machine cannot run a virtual display at all.
    if (!display.running()) GTEST_SKIP() << display.error();
    // WebKit's helper processes read these from the real environment. The sandbox cannot be
    // set up for root inside a container, and there is no accessibility bus here.
    useEnvironment("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    useEnvironment("NO_AT_BRIDGE", "1");
    useEnvironment("GDK_BACKEND", "x11");
    auto runtime = home.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    useEnvironment("XDG_RUNTIME_DIR", runtime.string());
    ASSERT_NO_THROW(platform::ui::requireGtk());

    platform::dispatch::GLibMainQueue mainQueue;
    auto journal = std::make_shared<platform::ui::FakeJournal>();
    platform::ui::DesktopApplication application;
    platform::ui::FakeStatusBar statusBar(journal);
    RecordingWebViews webViews;
    platform::ui::DesktopScreens screens;
    platform::ui::FakeRunningApplications running;
    platform::input::FakeInputEvents events;
    platform::accessibility::FakeAccessibility accessibility;
    platform::inputsources::FakeInputSources layouts;
    layouts.sources = {{.id = "xkb.layout.ru",
                        .localizedName = "Russian",
                        .category = platform::inputsources::keyboardInputSourceCategory,
                        .isSelectCapable = true,
                        .isEnabled = true,
                        .languages = {"ru"}}};
    layouts.currentID = "xkb.layout.ru";
    platform::audio::capture::FakeAudioHardware hardware;
    platform::audio::capture::FakeCaptureSystem capture;
    platform::audio::capture::GrantedMicrophoneAccess microphone;
    platform::pasteboard::FakePasteboard pasteboard;
    platform::pasteboard::FakeKeyPoster keys;
    std::vector<std::string> log;

    platform::ui::FakePageWindowFactory windows;
    platform::ui::FakeFileChooser chooser;
    platform::launch::FakeUrlOpener opener;
    SettingsChoices choices({.settings = home.settings, .i18n = home.i18n});

    // The executable "sits" in a folder of the source tree, so the page is Resources/island.html.
    App app({.application = application,
             .statusBar = statusBar,
             .webViews = webViews,
             .windows = windows,
             .screens = screens,
             .runningApplications = running,
             .chooser = chooser,
             .events = events,
             .accessibility = accessibility,
             .inputSources = layouts,
             .hardware = hardware,
             .capture = capture,
             .microphone = microphone,
             .pasteboard = pasteboard,
             .keys = keys,
             .opener = opener,
             .mainQueue = mainQueue,
             .backgroundQueue = mainQueue,
             .recognitionQueue = mainQueue,
             .recoveryQueue = mainQueue},
            home.services(choices),
            {.executable = std::filesystem::path(PARLIX_SOURCE_DIR) / "bin" / "parlix",
             .hooks = {.badge = [] { return std::string("AUTO"); }},
             .log = [&log](std::string_view line) { log.emplace_back(line); }});
    auto& island = app.island();
    application.setDelegate(island);
    island.applicationDidFinishLaunching();
    auto& page = *webViews.last;

    ASSERT_TRUE(pumpUntil([&] { return island.isReady(); })) << "the page did not load";
    ASSERT_TRUE(pumpUntil([&] { return page.posted("bounds") && page.posted("need_width", "expanded"); }));
    EXPECT_TRUE(page.posted("ready"));
    // The resting dot is painted where the native side expects it: 4 pt in, on the bottom.
    EXPECT_EQ(island.hitRect(), (platform::ui::Rect{4, 8, 36, 36}));
    EXPECT_EQ(island.panel()->frame(), (platform::ui::Rect{1384, 12, 44, 48}));
    EXPECT_EQ(page.query("document.getElementById('uilang').textContent"), "РУ");
    EXPECT_EQ(page.query("document.getElementById('lang').textContent"), "AUTO");
    EXPECT_EQ(page.query("document.getElementById('settings').textContent"), "Settings");

    // The view stays on the island page: other addresses and new windows are refused. A refused
    // navigation leaves no trace, so each attempt gets a short grace time to go wrong in.
    auto islandAddress = page.query("location.href");
    ASSERT_TRUE(islandAddress && islandAddress->ends_with("/Resources/island.html"));
    for (const char* elsewhere : {"file:///etc/hostname", "data:text/html,elsewhere", "about:blank"}) {
        SCOPED_TRACE(elsewhere);
        page.query(std::string("location.href = '") + elsewhere + "'; 0");
        ASSERT_FALSE(pumpUntil([&] { return page.query("location.href") != islandAddress; }, 1.5));
        EXPECT_EQ(page.query("document.getElementById('settings').textContent"), "Settings");
    }
    EXPECT_EQ(page.query("String(window.open('file:///etc/hostname'))"), "null");

    // Quoted hints arrive intact, line ends too, and the page reports the hint's width.
    island.flash("two\nlines");
    EXPECT_EQ(page.query("document.getElementById('hint').textContent"), "two\nlines");
    island.flash("it's a \\ hint");
    EXPECT_EQ(page.query("document.getElementById('hint').textContent"), "it's a \\ hint");
    ASSERT_TRUE(pumpUntil([&] { return island.panel()->frame().width >= 416; })) << "no need_width for the hint";
    page.query("document.getElementById('hint').click(); 0");
    ASSERT_TRUE(pumpUntil([&] { return page.posted("dismiss"); }));

    // Sheet rows are text, never markup.
    auto rows = platform::Json::parse(R"([{"key": "history_row:1", "title": "<b>bold</b> & 'quoted'",
        "acts": ["copy", "delete"]}, {"key": "island_rest", "chips": true, "value": "dot",
        "options": [{"value": "dot", "label": "Dot"}, {"value": "line", "label": "Line"}]}])");
    island.openSheet("history", rows, "History", "history_open", "All history");
    EXPECT_EQ(page.query("document.querySelectorAll('#rows .row').length"), "2");
    EXPECT_EQ(page.query("document.querySelector('#rows .title').textContent"), "<b>bold</b> & 'quoted'");
    EXPECT_EQ(page.query("String(document.querySelector('#rows b'))"), "null");
    EXPECT_EQ(page.query("document.getElementById('history').classList.contains('closer')"), "true");
    ASSERT_TRUE(pumpUntil([&] { return page.posted("need_width", "sheet"); }));

    // A press on a chip answers with "set".
    page.query("document.querySelectorAll('#rows .chip')[1].click()");
    ASSERT_TRUE(pumpUntil([&] { return page.posted("set"); }));
    auto set = std::find_if(page.bodies.begin(), page.bodies.end(),
                            [](const platform::Json& body) { return body.value("action", "") == "set"; });
    EXPECT_EQ(*set, platform::Json::parse(R"({"action": "set", "key": "island_rest", "value": "line"})"));

    // The picture: the open sheet over the dock, once the panel has taken its new size.
    auto viewport = [&] { return page.query("window.innerWidth + 'x' + window.innerHeight"); };
    auto frame = island.panel()->frame();
    auto wanted = std::to_string(int(frame.width)) + "x" + std::to_string(int(frame.height));
    ASSERT_TRUE(pumpUntil([&] { return viewport() == wanted; })) << "the panel did not take the sheet's size";
    auto artifacts = std::filesystem::path(PARLIX_ARTIFACTS_DIR);
    std::filesystem::create_directories(artifacts);
    auto picture = artifacts / "island.png";
    std::filesystem::remove(picture);
    std::optional<bool> written;
    page.inner.writeSnapshot(picture, [&written](bool ok) { written = ok; });
    ASSERT_TRUE(pumpUntil([&] { return written.has_value(); }));
    EXPECT_TRUE(*written);
    EXPECT_GT(std::filesystem::file_size(picture), 0u);

    island.closeSheets();
    island.pushState("recording");
    EXPECT_EQ(page.query("document.body.className.indexOf('state-recording') >= 0"), "true");
    ASSERT_TRUE(pumpUntil([&] {
        return page.posted("need_width", nullptr) &&
               std::any_of(page.bodies.begin(), page.bodies.end(), [](const platform::Json& body) {
                   return body.value("action", "") == "need_width" && !body.contains("name");
               });
    })) << "no width for the recording capsule";
    // Escape during a recording cancels it; the level meter answers a click.
    page.query("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); 0");
    ASSERT_TRUE(pumpUntil([&] { return page.posted("cancel"); }));
    page.query("document.getElementById('level').click(); 0");
    ASSERT_TRUE(pumpUntil([&] { return page.posted("level"); }));

    application.terminate();
    EXPECT_TRUE(application.hasTerminated());
    EXPECT_EQ(log.back(), "штатное завершение Parlix");
}
