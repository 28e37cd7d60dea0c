/*
 * Checks the dialog that asks for consent, shows a progress panel, drives an installer and calls
 * back once the model is installed. The fixture swaps in a fake alert, panel and installer and
 * keeps the dialog's state callback in report, so a test plays the download by hand: ensure(), an
 * answer to the alert, then one report() per state. A state reaches the panel, isRunning() and, on
 * installed, the completion. The last test puts a real downloader behind the same dialog and pumps
 * its main queue itself.
 */
#include "ParlixShell/Translation/TranslationDownloadUI.hpp"

#include "ParlixShell/Sealed/StorageIdentity.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Translation/TranslationModel.hpp"
#include "platform/core/Files.hpp"
#include "platform/crypto/Bytes.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/ui/FakeModalAlert.hpp"
#include "platform/ui/FakeProgressPanel.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace parlix;
using platform::ui::FakeProgressPanel;
using platform::ui::ModalAlert;
using DownloadState = TranslationDownloadUI::State;

namespace {

// The dialog owns the installer through a unique_ptr, so the counts live in the fixture and are
// held by reference. Neither method sends a state; a test has to follow with report() itself.
class FakeInstaller final : public TranslationDownloadUI::Installer {
public:
    explicit FakeInstaller(int& starts, int& cancels) : starts_(starts), cancels_(cancels) {}
    void start() override { ++starts_; }
    void cancel() override { ++cancels_; }

private:
    int& starts_;
    int& cancels_;
};

class TranslationDownloadUITest : public ::testing::Test {
protected:
    // A factory passed in replaces the default one entirely, and then installersMade and report
    // stay untouched.
    std::shared_ptr<TranslationDownloadUI> dialog(TranslationDownloadUI::InstallerFactory factory = {}) {
        if (!factory) {
            factory = [this](std::function<void(const DownloadState&)> onChange) {
                ++installersMade;
                // Until the dialog asks for an installer, report is empty, and calling it would
                // throw std::bad_function_call.
                report = std::move(onChange);
                return std::make_unique<FakeInstaller>(starts, cancels);
            };
        }
        // The log line arrives as a string_view, so it is copied into logged rather than kept as a
        // view.
        return TranslationDownloadUI::make({home.i18n, alert, FakeProgressPanel::factory(&panel, &panelsMade),
                                            std::move(factory),
                                            [this](std::string_view line) { logged.emplace_back(line); }});
    }

    testsupport::ParlixHome home;
    std::shared_ptr<platform::ui::FakeModalAlert> alert = std::make_shared<platform::ui::FakeModalAlert>();
    // Stays null until the panel factory runs, which happens only after consent.
    FakeProgressPanel* panel = nullptr;
    int panelsMade = 0;
    int installersMade = 0;
    int starts = 0;
    int cancels = 0;
    std::function<void(const DownloadState&)> report;
    int called = 0;
    std::function<void()> completion = [this] { ++called; };
    std::vector<std::string> logged;
};

} // namespace

TEST_F(TranslationDownloadUITest, LaterChangesNothing) {
    auto ui = dialog();
    // Buttons count up from firstButton, so + 1 picks the second one, "Later".
    alert->willAnswer(ModalAlert::firstButton + 1);
    ui->ensure(completion);
    ASSERT_EQ(alert->requests().size(), 1u);
    const auto asked = alert->requests()[0];
    EXPECT_EQ(asked.message, "Download the translation model?");
    // The source is named when the manifest has a host, and left out, not left empty, when not.
    const auto host = TranslationDownloadUI::kitHost();
    EXPECT_EQ(asked.informativeText, host.empty() ? home.i18n.t("mt.download.consent.nohost")
                                                  : home.i18n.t("mt.download.consent", {{"host", host}}));
    EXPECT_EQ(asked.informativeText.find("from ."), std::string::npos) << asked.informativeText;
    EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Download", "Later"}));
    EXPECT_EQ(installersMade, 0);
    EXPECT_EQ(panelsMade, 0);
    EXPECT_FALSE(ui->isRunning());
    EXPECT_FALSE(std::filesystem::exists(StorageIdentity::root())) << "no folder is made";
    EXPECT_EQ(called, 0);
}

TEST_F(TranslationDownloadUITest, ConsentBuildsThePanelAndStartsTheDownload) {
    auto ui = dialog();
    alert->willAnswer(ModalAlert::firstButton);
    ui->ensure(completion);
    EXPECT_EQ(installersMade, 1);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(ui->isRunning());
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->visible);
    // The frames fit a 450 by 240 panel: the wide items span 24 to 426, leaving 24 on each side.
    // Vertically the buttons take 20 to 48, the status 64 to 160, the bar 166 to 178 and the
    // explanation 180 to 216, so nothing overlaps. "Resume / retry" ends at 174 + 130 = 304, 8
    // short of "Cancel". Its last flag is true because it starts out hidden.
    const auto& c = panel->content;
    EXPECT_EQ(c.title, "Download the translation model?");
    EXPECT_EQ(c.width, 450);
    EXPECT_EQ(c.height, 240);
    using Frame = platform::ui::ProgressPanel::Frame;
    EXPECT_EQ(c.explanation,
              (platform::ui::ProgressPanel::Label{"Download once, then translate on this computer offline.",
                                                  Frame{24, 180, 402, 36}, 0}));
    EXPECT_EQ(c.status, (platform::ui::ProgressPanel::Label{"Checking the model and free disk space…",
                                                            Frame{24, 64, 402, 96}, 12}));
    EXPECT_EQ(c.bar, (Frame{24, 166, 402, 12}));
    EXPECT_EQ(c.stop, (platform::ui::ProgressPanel::Button{"Cancel", Frame{312, 20, 116, 28}, false}));
    EXPECT_EQ(c.resume, (platform::ui::ProgressPanel::Button{"Resume / retry", Frame{174, 20, 130, 28}, true}));
}

TEST_F(TranslationDownloadUITest, EachStateShowsOnThePanel) {
    auto ui = dialog();
    alert->willAnswer(ModalAlert::firstButton);
    ui->ensure(completion);
    // The order of the rows matters, as all of them act on one panel and each inherits what the
    // state before it left. The value 42 set by downloading lasts through idle, paused, checking
    // and failed until installed makes it 100. Idle changes nothing, so the dialog still counts as
    // running. Failed stops the animation but leaves the bar indeterminate from the checking row
    // above it.
    const struct {
        DownloadState state;
        bool running;
        bool indeterminate;
        bool animating;
        double value;
        std::string status;
        bool resumeHidden;
    } steps[] = {
        {DownloadState::checking(), true, true, true, 0, "Checking the model and free disk space…", true},
        {DownloadState::downloading(42), true, false, false, 42, "Downloading: 42%", true},
        {DownloadState::idle(), true, false, false, 42, "Downloading: 42%", true},
        {DownloadState::paused(), false, false, false, 42, "Download paused. You can resume later.", false},
        {DownloadState::checking(), true, true, true, 42, "Checking the model and free disk space…", true},
        {DownloadState::failed("Not enough free disk space."), false, true, false, 42,
         "Installation failed. Not enough free disk space. " + TranslationDownloadUI::manualInstall(home.i18n), false},
        {DownloadState::installed(), false, false, false, 100, "Translation model ready", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::PrintToString(step.state));
        report(step.state);
        EXPECT_EQ(ui->isRunning(), step.running);
        EXPECT_EQ(panel->indeterminate, step.indeterminate);
        EXPECT_EQ(panel->animating, step.animating);
        EXPECT_EQ(panel->value, step.value);
        EXPECT_EQ(panel->content.status.text, step.status);
        EXPECT_EQ(panel->content.resume.hidden, step.resumeHidden);
    }
    EXPECT_FALSE(panel->visible) << "installed hides the panel";
    // Paused and failed came earlier in the table without calling back or dropping the callback;
    // only installed uses it up.
    EXPECT_EQ(called, 1);
    report(DownloadState::installed());
    EXPECT_EQ(called, 1) << "the callback runs once";
}

TEST_F(TranslationDownloadUITest, ASecondRequestWhileRunningMakesTheNewerCallbackWin) {
    auto ui = dialog();
    alert->willAnswer(ModalAlert::firstButton);
    ui->ensure(completion);
    int newer = 0;
    // While a download runs, ensure() skips the alert and the start, presents the panel again and
    // replaces the stored callback.
    ui->ensure([&] { ++newer; });
    EXPECT_EQ(alert->requests().size(), 1u) << "no second alert";
    EXPECT_EQ(panel->presented, 2);
    EXPECT_EQ(starts, 1);
    report(DownloadState::installed());
    EXPECT_EQ(called, 0);
    EXPECT_EQ(newer, 1);
}

TEST_F(TranslationDownloadUITest, StopAndCloseDropTheCallbackAndAskAgainNextTime) {
    auto ui = dialog();
    // Both ways of leaving must act alike. The second round also shows that the dialog is usable
    // again after the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "stop button" : "close button");
        alert->willAnswer(ModalAlert::firstButton);
        ui->ensure(completion);
        report(DownloadState::checking());
        if (round == 0) {
            panel->clickStop();
        } else {
            panel->clickClose();
        }
        EXPECT_EQ(cancels, round + 1);
        EXPECT_FALSE(panel->visible);
        // The fake's cancel() only counts, so the paused state that ends the run is reported here
        // by hand.
        report(DownloadState::paused());
        EXPECT_FALSE(ui->isRunning());
    }
    EXPECT_EQ(alert->requests().size(), 2u) << "each request after a stop asks again";
    EXPECT_EQ(installersMade, 1) << "the same downloader resumes";
    EXPECT_EQ(panelsMade, 1);
    EXPECT_EQ(starts, 2);
    // An install that finishes after the stop must not reach the callback, though it was passed to
    // ensure() twice.
    report(DownloadState::installed());
    EXPECT_EQ(called, 0) << "a stopped request is never called back";
}

TEST_F(TranslationDownloadUITest, AfterAFailureResumeNeedsNoConsentAndStillCallsBack) {
    auto ui = dialog();
    alert->willAnswer(ModalAlert::firstButton);
    ui->ensure(completion);
    report(DownloadState::failed("The download server returned an unexpected response."));
    EXPECT_TRUE(panel->visible) << "the panel stays with the resume button";
    // The panel and the log say where to put which files by hand.
    ASSERT_EQ(logged.size(), 1u);
    // Each element is spelled as std::string because a braced list in a range-for needs a single
    // element type.
    for (const std::string& part :
         {TranslationModel::kitFolder().string(), std::string("model.bin"), std::string("shared_vocabulary.json"),
          std::string("config.json"), std::string("sentencepiece.bpe.model")}) {
        EXPECT_NE(panel->content.status.text.find(part), std::string::npos) << part;
        EXPECT_NE(logged[0].find(part), std::string::npos) << part;
    }
    EXPECT_NE(logged[0].find("The download server returned an unexpected response."), std::string::npos);
    // Resuming starts the same installer again under the consent already given. The callback from
    // ensure() outlives the failure, so the later installed state still reaches it.
    panel->clickResume();
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(ui->isRunning());
    EXPECT_EQ(alert->requests().size(), 1u);
    report(DownloadState::installed());
    EXPECT_EQ(called, 1);
}

TEST_F(TranslationDownloadUITest, AKitAlreadyOnDiskIsInstalledWithoutADownload) {
    // A real downloader over a package already complete in its destination; the manifest's
    // address is never contacted.
    testsupport::TempDir dir;
    const std::string bytes = "{\"model\": true}";
    // Size and hash are computed from the very bytes written below, so the file on disk matches
    // the manifest exactly: 15 bytes for this text.
    DownloadModel model{"kit-1",
                        "test",
                        "https://127.0.0.1:9/kit/",
                        {{"config.json", static_cast<std::int64_t>(bytes.size()),
                          platform::crypto::hexString(platform::crypto::Sha256::hash(bytes))}},
                        std::nullopt};
    platform::files::createDirectories(dir / "kit");
    platform::files::writeAtomically(dir / "kit/config.json", bytes);
    platform::dispatch::ManualClock clock;
    // Work posted to this queue runs only when the test pumps it, so the states arrive on the
    // test's own thread.
    platform::dispatch::ManualQueue main(clock);
    std::vector<DownloadState> seen;
    // Declared after the queue and the list, the dialog is released before the things its
    // installer refers to.
    auto ui = dialog([&](std::function<void(const DownloadState&)> onChange) {
        ModelDownload::Options options;
        options.mainQueue = &main;
        // A lone config.json is no loadable model, so the validation step is replaced by one that
        // accepts any folder.
        options.validateModel = [](const std::filesystem::path&) {};
        // The wrapper records a state before passing it on. It copies onChange, a parameter that
        // is gone once the factory returns, and refers to seen, which outlives the dialog.
        return TranslationDownloadUI::installerFor(model, dir / "kit", options,
                                                   [&seen, onChange](const DownloadState& s) {
                                                       seen.push_back(s);
                                                       onChange(s);
                                                   });
    });
    alert->willAnswer(ModalAlert::firstButton);
    ui->ensure(completion);
    // The pause gives work outside this thread time to post its results. The loop ends at two
    // states or after 1000 rounds of 5 ms, about 5 seconds, so a stuck download fails the test
    // instead of hanging it.
    for (int i = 0; i < 1000 && seen.size() < 2; ++i) {
        main.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // No downloading state lies between the two, which shows that the file on disk was accepted as
    // it was.
    EXPECT_EQ(seen, (std::vector<DownloadState>{DownloadState::checking(), DownloadState::installed()}));
    EXPECT_EQ(called, 1);
    EXPECT_FALSE(panel->visible);
}
