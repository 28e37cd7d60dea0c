// The island page in a real web view on a private X display: the native side calls the page
// functions, the page answers through "dock", and a picture of the island is kept. The tests
// share one display (GTK opens one per process), with the older system tray (XEmbed) on it and
// a session bus where no StatusNotifierItem host runs, as on a plain X11 desktop; each builds
// its own application on it, with the real status item. No test may cost a GLib critical.
#include "ParlixShell/Flow/SettingsSheet.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Json.hpp"
#include "platform/dispatch/GLibMainQueue.hpp"
#include "platform/ui/DesktopApplication.hpp"
#include "platform/ui/DesktopScreens.hpp"
#include "platform/ui/DesktopWebView.hpp"
#include "platform/ui/GtkRuntime.hpp"
#include "platform/ui/IndicatorStatusItem.hpp"
#include "tests/ParlixShell/IslandRig.hpp"
#include "tests/support/BuildLocations.hpp"
#include "tests/support/GLibCriticals.hpp"
#include "tests/support/GLibPump.hpp"
#include "tests/support/PrivateSessionBus.hpp"
#include "tests/support/WebKitDisplaySuite.hpp"
#include "tests/support/XEmbedTray.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <algorithm>
#include <memory>
#include <sstream>

using namespace parlix;
using testsupport::pumpUntil;

namespace {

// Every wait on the page is bounded by this.
constexpr double waitSeconds = 30;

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
        if (!pumpUntil([&result] { return result.has_value(); }, waitSeconds)) return std::nullopt;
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

// Whether a window of this process is embedded in another's (the tray icon in the tray).
bool embeddedInTheTray() {
    GList* windows = gtk_window_list_toplevels();
    bool embedded = false;
    for (GList* window = windows; window; window = window->next)
        embedded = embedded || (GTK_IS_PLUG(window->data) && gtk_plug_get_embedded(GTK_PLUG(window->data)));
    g_list_free(windows);
    return embedded;
}

// One island on the shared display, launched, its page loaded and measured.
class IslandDisplayTest : public testsupport::WebKitDisplaySuite {
protected:
    static void SetUpTestSuite() {
        testsupport::GLibCriticals::installed();
        bus = std::make_unique<testsupport::PrivateSessionBus>();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1); // NOLINT(concurrency-mt-unsafe): no thread yet
        WebKitDisplaySuite::SetUpTestSuite();
        if (display->running() && testsupport::XEmbedTray::available())
            tray = std::make_unique<testsupport::XEmbedTray>();
    }
    static void TearDownTestSuite() {
        tray.reset();
        WebKitDisplaySuite::TearDownTestSuite();
        bus.reset();
    }

    void SetUp() override {
        WebKitDisplaySuite::SetUp();
        if (IsSkipped()) return;
        rig.inputSources.sources = {{.id = "xkb.layout.ru",
                                     .localizedName = "Russian",
                                     .category = platform::inputsources::keyboardInputSourceCategory,
                                     .isSelectCapable = true,
                                     .isEnabled = true,
                                     .languages = {"ru"}}};
        rig.inputSources.currentID = "xkb.layout.ru";
        // The real application, web view, screens and main loop; fakes for the rest. The
        // executable "sits" in a folder of the source tree, so the page is Resources/island.html.
        rig.applicationInUse = &application;
        rig.webViewsInUse = &webViews;
        rig.screensInUse = &screens;
        rig.mainQueueInUse = &mainQueue;
        rig.statusBarInUse = &statusBar;
        rig.executable = testsupport::sourceTree() / "bin" / "parlix";
        rig.hooks.badge = [] { return std::string("AUTO"); };
        rig.hooks.settingsTree = [this] { return sheet.tree(); };
        rig.hooks.languageTree = [this] { return sheet.languageTree(); };
        pointerTo({0, 0}); // away from the island, where an earlier test may have left it
        application.setDelegate(rig.make());
        island().applicationDidFinishLaunching();
        ASSERT_TRUE(pumpUntil([&] { return island().isReady(); }, waitSeconds)) << "the page did not load";
        ASSERT_TRUE(
            pumpUntil([&] { return page().posted("bounds") && page().posted("need_width", "expanded"); }, waitSeconds));
    }

    void TearDown() override { EXPECT_EQ(testsupport::GLibCriticals::installed().take(), std::vector<std::string>{}); }

    Island& island() { return *rig.island; }
    // Moves the pointer to a point of the screen (counted up from the bottom, as the panel's frame is).
    void pointerTo(platform::ui::Point at) {
        auto* display = gdk_display_get_default();
        auto* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        const double bottom = screens.mainScreen()->frame.maxY();
        gdk_device_warp(pointer, gdk_display_get_default_screen(display), int(at.x), int(bottom - at.y));
    }
    // The pointer over the middle of the panel, the island expanded under it, and the shape
    // shown there (the dock, or a recording's capsule) inside the panel.
    void hover(const std::string& shape) {
        auto frame = island().panel()->frame();
        pointerTo({frame.minX() + frame.width / 2, frame.minY() + frame.height / 2});
        ASSERT_TRUE(pumpUntil([&] { return island().isExpanded(); }, waitSeconds)) << "no hover";
        const std::string rect = "document.getElementById('" + shape + "').getBoundingClientRect()";
        ASSERT_TRUE(
            pumpUntil([&] { return page().query(rect + ".left >= 0 && " + rect + ".right <= innerWidth") == "true"; },
                      waitSeconds))
            << shape << " does not fit the panel";
        ASSERT_TRUE(viewportIsThePanel());
    }
    // The page's answer to a script that gives a number.
    double number(const std::string& script) {
        auto answer = page().query(script);
        return answer ? std::stod(*answer) : -1;
    }
    // Waits until the page's viewport is the panel's frame and stays so for a few checks (the
    // panel may still be following the page's measurements).
    bool viewportIsThePanel() {
        int agreeing = 0;
        return pumpUntil(
            [&] {
                auto frame = island().panel()->frame();
                bool same = page().query("window.innerWidth + 'x' + window.innerHeight") ==
                            std::to_string(int(frame.width)) + "x" + std::to_string(int(frame.height));
                agreeing = same ? agreeing + 1 : 0;
                return agreeing >= 5;
            },
            waitSeconds);
    }
    // A picture of the page in build/artifacts/<name>.png.
    void picture(const std::string& name) {
        auto artifacts = testsupport::buildTree() / "artifacts";
        std::filesystem::create_directories(artifacts);
        auto file = artifacts / (name + scaleSuffix() + ".png");
        std::filesystem::remove(file);
        std::optional<bool> written;
        page().inner.writeSnapshot(file, [&written](bool ok) { written = ok; });
        ASSERT_TRUE(pumpUntil([&] { return written.has_value(); }, waitSeconds));
        EXPECT_TRUE(*written) << file;
        EXPECT_GT(std::filesystem::file_size(file), 0u);
    }
    // "@2x" when the display runs at twice the scale.
    static std::string scaleSuffix() {
        auto scale = platform::Environment::get("GDK_SCALE");
        return scale && *scale != "1" ? "@" + *scale + "x" : "";
    }
    // The settings sheet as the settings action opens it, in the current interface language.
    // Opens it with the dock's button: the settings, or the language list under "▾".
    void openSettings(bool languageSheet) {
        island().pushLabels();
        page().query(std::string("document.getElementById('") + (languageSheet ? "mic" : "settings") + "').click(); 0");
        ASSERT_TRUE(pumpUntil([&] { return island().isSheetOpen(); }, waitSeconds)) << "no sheet opened";
        ASSERT_TRUE(viewportIsThePanel()) << "the panel did not take the sheet's size";
    }
    RecordingWebView& page() { return *webViews.last; }
    // The text of the element with this id.
    std::optional<std::string> textOf(const std::string& id) {
        return page().query("document.getElementById('" + id + "').textContent");
    }

    platform::dispatch::GLibMainQueue mainQueue;
    platform::ui::DesktopApplication application;
    RecordingWebViews webViews;
    platform::ui::DesktopScreens screens;
    platform::ui::IndicatorStatusBar statusBar;
    testsupport::IslandRig rig;
    // The command row as an installed program shows it: a long path.
    parlix::SettingsSheet sheet{
        {.settings = rig.home.settings,
         .i18n = rig.home.i18n,
         .vault = rig.home.vault,
         .choices = rig.choices,
         .triggerCommand = "/home/someone/.local/opt/parlix-1.0.0/build/ParlixShell/parlix --toggle"}};

    static inline std::unique_ptr<testsupport::PrivateSessionBus> bus;
    static inline std::unique_ptr<testsupport::XEmbedTray> tray;
};

} // namespace

TEST_F(IslandDisplayTest, TheRestingDotIsPaintedWhereTheNativeSideExpectsIt) {
    EXPECT_TRUE(page().posted("ready"));
    // 4 pt in, on the bottom.
    EXPECT_EQ(island().hitRect(), (platform::ui::Rect{4, 8, 36, 36}));
    // 12 pt from the right edge of the display (1440 px wide: 1440 pt, or 720 pt at twice the scale).
    const double right = screens.mainScreen()->frame.maxX();
    EXPECT_EQ(island().panel()->frame(), (platform::ui::Rect{right - 56, 12, 44, 48}));
    EXPECT_EQ(textOf("uilang"), "РУ");
    EXPECT_EQ(textOf("lang"), "AUTO");
    EXPECT_EQ(textOf("settings"), "Settings");
}

TEST_F(IslandDisplayTest, TheStatusItemSitsInTheOlderTray) {
    if (!tray) GTEST_SKIP() << "no XEmbed tray host (tools/bootstrap installs trayer)";
    EXPECT_TRUE(pumpUntil(embeddedInTheTray, waitSeconds)) << "the status item is not in the tray";
    // A few status ticks later (the status item is looked at every second), still no critical:
    // TearDown checks.
    pumpUntil([] { return false; }, 1.5);
}

TEST_F(IslandDisplayTest, TheViewStaysOnTheIslandPage) {
    // Other addresses and new windows are refused. A refused navigation leaves no trace, so
    // each attempt gets a short grace time to go wrong in.
    auto islandAddress = page().query("location.href");
    ASSERT_TRUE(islandAddress && islandAddress->ends_with("/Resources/island.html"));
    for (const char* elsewhere : {"file:///etc/hostname", "data:text/html,elsewhere", "about:blank"}) {
        SCOPED_TRACE(elsewhere);
        page().query(std::string("location.href = '") + elsewhere + "'; 0");
        ASSERT_FALSE(pumpUntil([&] { return page().query("location.href") != islandAddress; }, 1.5));
        EXPECT_EQ(textOf("settings"), "Settings");
    }
    EXPECT_EQ(page().query("String(window.open('file:///etc/hostname'))"), "null");
}

TEST_F(IslandDisplayTest, HintsArriveIntactAndAreMeasured) {
    // Quoted hints arrive intact, line ends too, and the page reports the hint's width.
    island().flash("two\nlines");
    EXPECT_EQ(textOf("hint"), "two\nlines");
    island().flash("it's a \\ hint");
    EXPECT_EQ(textOf("hint"), "it's a \\ hint");
    ASSERT_TRUE(pumpUntil([&] { return island().panel()->frame().width >= 416; }, waitSeconds))
        << "no need_width for the hint";
    page().query("document.getElementById('hint').click(); 0");
    ASSERT_TRUE(pumpUntil([&] { return page().posted("dismiss"); }, waitSeconds));
}

TEST_F(IslandDisplayTest, SheetRowsAreTextAndAChipAnswersWithSet) {
    auto rows = platform::Json::parse(R"([{"key": "history_row:1", "title": "<b>bold</b> & 'quoted'",
        "acts": ["copy", "delete"]}, {"key": "island_rest", "chips": true, "value": "dot",
        "options": [{"value": "dot", "label": "Dot"}, {"value": "line", "label": "Line"}]}])");
    island().openSheet("history", rows, "History", "history_open", "All history");
    EXPECT_EQ(page().query("document.querySelectorAll('#rows .row').length"), "2");
    EXPECT_EQ(page().query("document.querySelector('#rows .title').textContent"), "<b>bold</b> & 'quoted'");
    EXPECT_EQ(page().query("String(document.querySelector('#rows b'))"), "null");
    EXPECT_EQ(page().query("document.getElementById('history').classList.contains('closer')"), "true");
    ASSERT_TRUE(pumpUntil([&] { return page().posted("need_width", "sheet"); }, waitSeconds));

    page().query("document.querySelectorAll('#rows .chip')[1].click()");
    ASSERT_TRUE(pumpUntil([&] { return page().posted("set"); }, waitSeconds));
    auto set = std::find_if(page().bodies.begin(), page().bodies.end(),
                            [](const platform::Json& body) { return body.value("action", "") == "set"; });
    EXPECT_EQ(*set, platform::Json::parse(R"({"action": "set", "key": "island_rest", "value": "line"})"));

    // The picture: the open sheet over the dock, once the panel has taken its new size.
    auto viewport = [&] { return page().query("window.innerWidth + 'x' + window.innerHeight"); };
    auto frame = island().panel()->frame();
    auto wanted = std::to_string(int(frame.width)) + "x" + std::to_string(int(frame.height));
    ASSERT_TRUE(pumpUntil([&] { return viewport() == wanted; }, waitSeconds))
        << "the panel did not take the sheet's size";
    // Named per scale: the 1x and 2x runs share build/artifacts and run side by side.
    picture("island");
}

TEST_F(IslandDisplayTest, TheRecordingCapsuleAnswersEscapeAndTheLevelMeter) {
    island().showState("recording");
    EXPECT_EQ(page().query("document.body.className.indexOf('state-recording') >= 0"), "true");
    ASSERT_TRUE(pumpUntil(
        [&] {
            return std::any_of(page().bodies.begin(), page().bodies.end(), [](const platform::Json& body) {
                return body.value("action", "") == "need_width" && !body.contains("name");
            });
        },
        waitSeconds))
        << "no width for the recording capsule";
    // Escape during a recording cancels it; the level meter answers a click.
    page().query("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); 0");
    ASSERT_TRUE(pumpUntil([&] { return page().posted("cancel"); }, waitSeconds));
    page().query("document.getElementById('level').click(); 0");
    ASSERT_TRUE(pumpUntil([&] { return page().posted("level"); }, waitSeconds));
}

TEST_F(IslandDisplayTest, ThePageKeepsNothingOnDisk) {
    // What a page may store stays in the ephemeral context: nothing lands in the process's home.
    EXPECT_EQ(page().query("localStorage.setItem('kept', 'no'); document.cookie = 'kept=no'; 'stored'"), "stored");
    EXPECT_EQ(page().query("localStorage.getItem('kept')"), "no");
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(processHome->path())) {
        if (entry.is_regular_file()) written.push_back(entry.path().string());
    }
    EXPECT_EQ(written, std::vector<std::string>{}) << "files below " << processHome->path();
}

TEST_F(IslandDisplayTest, QuittingEndsTheApplicationWithItsLine) {
    application.terminate();
    EXPECT_TRUE(application.hasTerminated());
    EXPECT_EQ(rig.logLines().back(), "штатное завершение Parlix");
}

TEST_F(IslandDisplayTest, ARecordingShowsItsCapsuleUnderThePointerAndItsButtonsWork) {
    island().showState("recording");
    hover("capsule");
    auto visible = [&](const char* id) {
        return page().query(std::string("getComputedStyle(document.getElementById('") + id + "')).visibility");
    };
    EXPECT_EQ(visible("capsule"), "visible");
    EXPECT_EQ(visible("dock"), "hidden") << "the dock does not cover the recording";
    for (const char* id : {"rec-ok", "rec-cancel"}) {
        SCOPED_TRACE(id);
        const std::string rect = std::string("(function (r) { return r.left + r.width / 2 + ' ' + "
                                             "(r.top + r.height / 2); })(document.getElementById('") +
                                 id + "').getBoundingClientRect())";
        double x = -1;
        double y = -1;
        std::istringstream(page().query(rect).value_or("")) >> x >> y;
        EXPECT_EQ(page().query("document.elementFromPoint(" + std::to_string(x) + ", " + std::to_string(y) + ").id"),
                  id);
        // The native side lets clicks through outside the page's shape: the button lies inside it.
        ASSERT_TRUE(pumpUntil(
            [&] {
                auto hit = island().hitRect();
                return hit && hit->contains({x, y});
            },
            waitSeconds))
            << "the button is outside the clickable shape";
    }
    picture("capsule-en");
    rig.home.i18n.set("ru");
    island().pushLabels();
    picture("capsule-ru");
    page().query("document.getElementById('rec-ok').click(); 0");
    ASSERT_TRUE(pumpUntil([&] { return page().posted("record"); }, waitSeconds));
    page().query("document.getElementById('rec-cancel').click(); 0");
    ASSERT_TRUE(pumpUntil([&] { return page().posted("rec_cancel"); }, waitSeconds));
}

TEST_F(IslandDisplayTest, EveryPickerOptionLiesInsideThePanelInEveryInterfaceLanguage) {
    // The whole row opens its picker; the picker and each of its options lie inside the page,
    // which is exactly the panel.
    const std::string checks = R"((function () {
      var rows = document.querySelectorAll('#rows .row.picks'), bad = [];
      for (var i = 0; i < rows.length; ++i) {
        rows[i].click();
        var box = document.querySelector('.popup.picker');
        if (!box) { bad.push(i + ': no picker'); continue; }
        if (box.scrollHeight > box.clientHeight + 1) bad.push(i + ': scrolls');
        var options = box.querySelectorAll('button');
        for (var j = 0; j < options.length; ++j) {
          var r = options[j].getBoundingClientRect();
          if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight)
            bad.push(i + '/' + j + ' ' + options[j].textContent + ' at ' + [r.left, r.top, r.right, r.bottom]);
        }
      }
      return bad.join('; ') + '|' + rows.length;
    })())";
    for (const char* language : {"en", "ru"}) {
        SCOPED_TRACE(language);
        rig.home.i18n.set(language);
        island().pushLabels();
        hover("dock");
        picture(std::string("dock-") + language);
        for (bool languageSheet : {false, true}) {
            SCOPED_TRACE(languageSheet ? "language sheet" : "settings sheet");
            openSettings(languageSheet);
            auto answer = page().query(checks);
            ASSERT_TRUE(answer);
            EXPECT_TRUE(answer->starts_with("|")) << *answer;
            EXPECT_NE(*answer, "|0") << "no picker rows";
            // The dock under the sheet fits the panel too.
            EXPECT_GE(number("document.getElementById('dock').getBoundingClientRect().left"), 0);
            EXPECT_LE(number("document.getElementById('dock').getBoundingClientRect().right"),
                      island().panel()->frame().width);
            if (!languageSheet) {
                page().query("document.querySelectorAll('#rows .row.picks')[1].click(); 0");
                picture(std::string("sheet-picker-") + language);
            }
            island().closeSheets();
        }
    }
}

TEST_F(IslandDisplayTest, EveryRowOfTheSettingsSheetLiesInsideItInEveryInterfaceLanguage) {
    // Each row and everything in it (caption, value, switch, buttons) lies inside the sheet as
    // it opens, unscrolled, and the sheet inside the panel: the last row (the long shortcut
    // command) is not cut at the sheet's edge. Only a panel as high as the screen (the small
    // screen of the 2x run) leaves the sheet to scroll, each row then shown whole in turn.
    const std::string checks = R"((function () {
      var sheet = document.getElementById('sheet'), box = sheet.getBoundingClientRect(), bad = [];
      if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight)
        bad.push('sheet at ' + [box.left, box.top, box.right, box.bottom]);
      var full = innerHeight >= screen.availHeight - 1;
      if (!full && sheet.scrollHeight > sheet.clientHeight + 1) bad.push('the sheet scrolls');
      var rows = document.querySelectorAll('#rows .row');
      for (var i = 0; i < rows.length; ++i) {
        if (full) rows[i].scrollIntoView({ block: 'nearest' });
        var parts = [rows[i]].concat(Array.prototype.slice.call(rows[i].querySelectorAll('*')));
        for (var j = 0; j < parts.length; ++j) {
          var r = parts[j].getBoundingClientRect();
          if (r.width === 0) continue;
          if (r.left < box.left || r.top < box.top || r.right > box.right || r.bottom > box.bottom ||
              parts[j].scrollWidth > parts[j].clientWidth + 1)
            bad.push(i + '/' + j + ' ' + (rows[i].textContent || '').slice(0, 40) + ' at ' +
                     [r.left, r.top, r.right, r.bottom] + ' in ' + [box.left, box.top, box.right, box.bottom]);
        }
      }
      sheet.scrollTop = 0;
      return bad.join('; ') + '|' + rows.length;
    })())";
    for (const char* language : {"en", "ru"}) {
        SCOPED_TRACE(language);
        rig.home.i18n.set(language);
        openSettings(false);
        ASSERT_EQ(page().query("document.getElementById('rows').textContent.indexOf('parlix --toggle') >= 0"), "true")
            << "no command row";
        std::optional<std::string> answer;
        EXPECT_TRUE(pumpUntil(
            [&] {
                answer = page().query(checks);
                return answer && answer->starts_with("|");
            },
            waitSeconds))
            << answer.value_or("no answer");
        EXPECT_NE(answer, "|0") << "no rows";
        picture(std::string("sheet-") + language);
        island().closeSheets();
    }
}

TEST_F(IslandDisplayTest, APickerChoosesWhatWasClickedOrKeyedAndMarksTheCurrentValue) {
    // Page-side clicks land on whatever lies at the point, as the pointer's would: the row's
    // middle opens its list, the same point again closes it (no option may lie over the row).
    const std::string clicks = R"((function () {
      var rows = document.querySelectorAll('#rows .row.picks'), out = [];
      var at = function (x, y) { var e = document.elementFromPoint(x, y); if (e) e.click(); };
      var cut = function (e) { return e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1; };
      for (var i = 0; i < rows.length; ++i) {
        var r = rows[i].getBoundingClientRect(), x = r.left + r.width / 2, y = r.top + r.height / 2;
        var value = rows[i].querySelector('.value');
        at(x, y);
        var box = document.querySelector('.popup.picker'), options = box ? box.querySelectorAll('button') : [];
        var current = -1, cuts = value && cut(value) ? 1 : 0;
        for (var j = 0; j < options.length; ++j) {
          if (options[j].classList.contains('current')) current = current < 0 ? j : -2;
          if (cut(options[j])) cuts += 1;
        }
        at(x, y);
        out.push([box ? 1 : 0, current, cuts, document.querySelector('.popup') ? 1 : 0].join(' '));
      }
      return out.join(';');
    })())";
    for (const char* language : {"en", "ru"}) {
        SCOPED_TRACE(language);
        rig.home.i18n.set(language);
        openSettings(false);
        // What the native side sent: the index of each picker row's current option.
        std::vector<std::string> expected;
        std::vector<const platform::Json*> pickers;
        const auto tree = sheet.tree();
        for (const auto& row : tree) {
            if (!row.contains("options") || row.value("chips", false) || row.value("toggle", false)) continue;
            pickers.push_back(&row);
            const auto& options = row.at("options");
            int current = -1;
            for (std::size_t j = 0; j < options.size(); ++j) {
                if (row.contains("value") && options[j].at("value") == row.at("value")) current = int(j);
            }
            // opened, the one marked option, nothing cut, closed by the second click
            expected.push_back("1 " + std::to_string(current) + " 0 0");
        }
        ASSERT_FALSE(pickers.empty());
        const auto sets = [&] {
            return std::count_if(page().bodies.begin(), page().bodies.end(),
                                 [](const platform::Json& body) { return body.value("action", "") == "set"; });
        };
        const auto before = sets();
        std::ostringstream joined;
        for (std::size_t i = 0; i < expected.size(); ++i)
            joined << (i ? ";" : "") << expected[i];
        EXPECT_EQ(page().query(clicks), joined.str());
        EXPECT_EQ(sets(), before) << "a second click on a row chose an option";

        // The keyboard: Enter opens the first list on its current value, the arrow moves one
        // down, Enter chooses that option; Escape closes a list and leaves the sheet open.
        const auto& options = pickers.front()->at("options");
        ASSERT_GE(options.size(), 2u);
        std::size_t current = 0;
        for (std::size_t j = 0; j < options.size(); ++j) {
            if (options[j].at("value") == pickers.front()->value("value", platform::Json())) current = j;
        }
        const auto wanted = options[std::min(current + 1, options.size() - 1)].at("value");
        const std::string key = "document.dispatchEvent(new KeyboardEvent('keydown', {key: '";
        page().query("document.querySelector('#rows .row.picks').dispatchEvent(new KeyboardEvent('keydown', "
                     "{key: 'Enter', bubbles: true})); 0");
        EXPECT_EQ(page().query("document.querySelectorAll('.popup.picker').length"), "1");
        page().query(key + "Escape'})); 0");
        EXPECT_EQ(page().query("document.querySelectorAll('.popup').length"), "0");
        EXPECT_FALSE(page().posted("close_sheets")) << "Escape on a list closed the sheet";
        page().query("document.querySelector('#rows .row.picks').dispatchEvent(new KeyboardEvent('keydown', "
                     "{key: 'Enter', bubbles: true})); 0");
        std::string downThenEnter = key;
        downThenEnter += "ArrowDown'})); ";
        downThenEnter += key;
        downThenEnter += "Enter'})); 0";
        page().query(downThenEnter);
        ASSERT_TRUE(pumpUntil([&] { return sets() > before; }, waitSeconds)) << "Enter chose nothing";
        auto chosen = std::find_if(page().bodies.rbegin(), page().bodies.rend(),
                                   [](const platform::Json& body) { return body.value("action", "") == "set"; });
        EXPECT_EQ(chosen->value("key", ""), pickers.front()->value("key", ""));
        EXPECT_EQ(chosen->at("value"), wanted);
        EXPECT_EQ(page().query("document.querySelectorAll('.popup').length"), "0");
        page().query("document.querySelectorAll('#rows .row.picks')[1].click(); 0");
        picture(std::string("picker-marked-") + language);
        island().closeSheets();
    }
}

TEST_F(IslandDisplayTest, AnOpenSheetsPickerAnswersTheKeyboardsKeys) {
    // Keys as the user types them: through the X server to whichever window has the focus,
    // never into the page directly. The island takes the focus while the sheet is shown.
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime); // where an earlier test may have left it
    auto press = [x](KeySym key) {
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, CurrentTime);
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), False, CurrentTime);
        XFlush(x);
    };
    openSettings(false);
    const auto tree = sheet.tree();
    auto picker = std::find_if(tree.begin(), tree.end(), [](const platform::Json& row) {
        return row.contains("options") && !row.value("chips", false) && !row.value("toggle", false) &&
               row.at("options").size() >= 2;
    });
    ASSERT_NE(picker, tree.end());
    const auto& options = picker->at("options");
    std::size_t current = 0;
    for (std::size_t j = 0; j < options.size(); ++j) {
        if (options[j].at("value") == picker->value("value", platform::Json())) current = j;
    }
    const auto wanted = options[std::min(current + 1, options.size() - 1)].at("value");
    ASSERT_TRUE(pumpUntil([&] { return page().query("document.hasFocus()") == "true"; }, waitSeconds))
        << "the island has not the keyboard while its sheet is open";

    // Escape closes the list and leaves the sheet; Down and Enter choose the next option.
    page().query("document.querySelector('#rows .row.picks').click(); 0");
    press(XK_Escape);
    ASSERT_TRUE(
        pumpUntil([&] { return page().query("document.querySelectorAll('.popup').length") == "0"; }, waitSeconds))
        << "Escape did not close the list";
    EXPECT_TRUE(island().isSheetOpen());
    page().query("document.querySelector('#rows .row.picks').click(); 0");
    const auto before = page().bodies.size();
    press(XK_Down);
    press(XK_Return);
    auto chosen = [&]() -> const platform::Json* {
        for (auto body = page().bodies.begin() + static_cast<std::ptrdiff_t>(before); body != page().bodies.end();
             ++body)
            if (body->value("action", "") == "set") return &*body;
        return nullptr;
    };
    ASSERT_TRUE(pumpUntil([&] { return chosen() != nullptr; }, waitSeconds)) << "Down and Enter chose nothing";
    EXPECT_EQ(chosen()->value("key", ""), picker->value("key", ""));
    EXPECT_EQ(chosen()->at("value"), wanted);

    island().closeSheets();
    EXPECT_FALSE(island().panel()->takesKeyboard());
}

TEST_F(IslandDisplayTest, TheLongestNoticesOfEachLanguageFitThePanelWhole) {
    // The notices as the application raises them, with a deep folder and a full address: the
    // folder's end, the address and a Parakeet notice's beginning must all be seen.
    const std::string folder = "/home/someone-with-a-long-name/.local/share/parlix/models/whisper/ggml";
    const std::string source = "https://models.example.org/ggerganov/whisper.cpp/resolve/main/ggml-small-q5_1.bin";
    const std::string fits = R"((function () {
      var h = document.getElementById('hint'), r = h.getBoundingClientRect();
      return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight &&
             h.scrollWidth <= h.clientWidth + 1 && h.scrollHeight <= h.clientHeight + 1;
    })())";
    for (const char* language : {"en", "ru"}) {
        SCOPED_TRACE(language);
        rig.home.i18n.set(language);
        const std::vector<std::pair<std::string, std::string>> notices = {
            {"missing", rig.home.i18n.t("model.missing",
                                        {{"file", "ggml-small-q5_1.bin"}, {"folder", folder}, {"source", source}})},
            {"parakeet",
             rig.home.i18n.t("parakeet.failed", {{"why", "A server with the specified hostname could not be found."}})},
        };
        for (const auto& [name, notice] : notices) {
            SCOPED_TRACE(name);
            island().flash(notice, 60);
            ASSERT_EQ(textOf("hint"), notice);
            EXPECT_TRUE(pumpUntil([&] { return page().query(fits) == "true"; }, waitSeconds))
                << "the notice does not fit the panel " << island().panel()->frame().width << "x"
                << island().panel()->frame().height;
            picture("notice-" + name + "-" + language);
        }
    }
}
