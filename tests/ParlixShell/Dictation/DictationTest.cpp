/*
 * Runs dictation through the whole island, from mouse button events to the history, the clipboard,
 * the paste keys and the hints sent to the web view. The rig supplies fake input, sound,
 * recognition and time; a test queues the recognizer's answers, clicks, feeds samples, clicks
 * again and then reads the results. Most of the checks concern what is kept when a step fails: a
 * draft holds the sound until its text has been dealt with, and the log and the hint must tell
 * truly where the text went. Recovery of leftover drafts needs the clock to be advanced by hand.
 */
#include "ParlixShell/Sealed/Drafts.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "ParlixShell/Shell/Island.hpp"
#include "platform/core/Files.hpp"
#include "platform/input/InputEvent.hpp"
#include "platform/pasteboard/Pasteboard.hpp"
#include "tests/ParlixShell/DictationRig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace parlix;
using platform::input::EventType;
using testsupport::speech;

namespace {

// Gives the tests a started island with short helpers for the trigger button and for reading what
// the user would see. The island is running before a test body begins, so settings and fakes
// changed there must take effect on a live island.
class DictationTest : public ::testing::Test {
protected:
    void SetUp() override { rig.start(); }

    // The default trigger is the fifth mouse button.
    void press() { rig.fakeEvents.emit({.type = EventType::otherMouseDown, .buttonNumber = 4}); }
    // Buttons are counted from zero, so 4 is the fifth button, as in press().
    void release() { rig.fakeEvents.emit({.type = EventType::otherMouseUp, .buttonNumber = 4}); }
    // Draining after the press lets the microphone open before the release is handled. Tests that
    // need a release during the opening call press() and release() directly.
    void click() {
        press();
        rig.drain();
        release();
        rig.drain();
    }
    CapturePhase phase() { return rig.island->capture().phase(); }
    bool recording() { return rig.island->recorder().isOpen(); }
    // Searches the whole log for an exactly equal line, so a line from earlier in the test matches
    // too. Loops that must judge one pass alone note the log's length first and cut off the older
    // lines.
    bool logged(const std::string& line) {
        auto lines = rig.logLines();
        return std::ranges::find(lines, line) != lines.end();
    }
    // Looks for the translated text, not the key, inside the scripts sent to the web view. The
    // values must match those of the real hint, as with "45" for minutes. Scripts add up over a
    // test, so an earlier hint also counts.
    bool hinted(const std::string& key, const I18n::Values& values = {}) {
        auto text = rig.home.i18n.t(key, values);
        auto scripts = rig.web().scripts();
        return std::ranges::any_of(scripts, [&](const std::string& s) { return s.find(text) != std::string::npos; });
    }
    // Gives an empty string when the clipboard has no plain text at all, so the two cases look the
    // same to a test.
    std::string clipboard() {
        auto found = rig.pasteboard.contents().find(platform::pasteboard::plainTextType);
        return found == rig.pasteboard.contents().end() ? "" : found->second;
    }
    // A recording of `seconds` of `samples`, started and stopped by two clicks.
    void dictate(const std::vector<float>& samples) {
        // The second click drains the queues, so recognition and insertion are finished on return.
        // Only work that waits for the clock, such as the recovery pass, is still to come.
        click();
        rig.feed(samples);
        click();
    }

    testsupport::DictationRig rig;
};

} // namespace

// Goes through one successful dictation and checks each thing it leaves behind: one record, one
// paste, no draft, and media paused and resumed once.
TEST_F(DictationTest, AClickStartsAndTheNextStopsTheWholeRoad) {
    rig.answers.push_back(std::string("Привет мир"));
    press();
    rig.drain();
    EXPECT_EQ(phase(), CapturePhase::recording);
    EXPECT_EQ(rig.pauses, 1);
    // In the default mode a release after 0.3 s counts as the end of a click, so recording goes on
    // until the next press.
    rig.advance(0.3);
    release();
    rig.drain();
    EXPECT_TRUE(recording()) << "a short click keeps recording";
    rig.feed(speech(1.0));
    EXPECT_EQ(rig.island->islandState(), "recording");
    click();

    ASSERT_EQ(rig.recognitions.size(), 1u);
    // This is the list of drafts as it stood when the recognizer was called. It holds one although
    // the drafts are empty by the end of the test.
    EXPECT_EQ(rig.recognitions[0].drafts.size(), 1u) << "sealed before recognition";
    EXPECT_EQ(rig.recognitions[0].samples, 16000u);
    auto records = rig.home.history.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Привет мир");
    EXPECT_EQ(records[0].status, HistoryRecord::Status::saved);
    // 16000 samples at 16000 a second give 1.0 s.
    EXPECT_EQ(records[0].seconds, 1.0);
    EXPECT_EQ(records[0].origin, HistoryRecord::Origin::dictation);
    EXPECT_EQ(rig.keys.pastes, 1);
    EXPECT_TRUE(rig.home.drafts.pending().empty());
    EXPECT_EQ(phase(), CapturePhase::idle);
    EXPECT_EQ(rig.resumes, 1);
    // The count is of characters, not bytes: "Привет мир" has 6 + 1 + 3 = 10 characters, but takes
    // 19 bytes in UTF-8.
    EXPECT_TRUE(logged("Вставлено знаков: 10"));
}

// In "both" the time held decides: 0.3 s leaves the recording running and 1.0 s ends it. "hold"
// stops even after 0.1 s, and "toggle" goes on even after 1.0 s.
TEST_F(DictationTest, RecordingModesDecideWhatAReleaseDoes) {
    struct Case {
        const char* mode;
        double held; // s between press and release
        bool runsAfterRelease;
    };
    for (const auto& c :
         {Case{"both", 0.3, true}, Case{"both", 1.0, false}, Case{"hold", 0.1, false}, Case{"toggle", 1.0, true}}) {
        rig.home.settings.set("record_mode", c.mode);
        press();
        rig.drain();
        rig.feed(speech(0.2));
        rig.advance(c.held);
        release();
        rig.drain();
        EXPECT_EQ(recording(), c.runsAfterRelease) << c.mode << " held " << c.held;
        // A recording that outlived its release needs another click to end it; otherwise the next
        // case would begin by stopping this one.
        if (recording()) click();
        rig.drain();
        // No answers are queued, so each case leaves a draft. Waiting past the 8 s of the recovery
        // pass lets it run now and not in the middle of the next case.
        rig.advance(9); // the recovery pass after the settle
        rig.drain();
        EXPECT_EQ(phase(), CapturePhase::idle) << c.mode;
    }
}

// The release comes while there is no recording to stop. The wish to stop is remembered in
// stopWhenStarted() and carried out when the first sound arrives; otherwise the microphone would
// stay open with the button up.
TEST_F(DictationTest, HoldReleasedWhileArmingStopsAtTheFirstBuffer) {
    rig.home.settings.set("record_mode", "hold");
    press();
    release(); // before the permission's answer reached the main queue
    rig.drain();
    EXPECT_TRUE(rig.island->dictation().stopWhenStarted());
    rig.feed(speech(0.5));
    EXPECT_TRUE(logged("кнопку отпустили раньше старта — останавливаю сразу"));
    EXPECT_FALSE(recording());
}

TEST_F(DictationTest, HoldIgnoresAPressWhileRecordingAndToggleIgnoresReleases) {
    rig.home.settings.set("record_mode", "hold");
    press();
    rig.drain();
    // In the default mode a second press would stop the recording. In "hold" only the release may
    // do so.
    press();
    rig.drain();
    EXPECT_TRUE(recording());
    release();
    rig.drain();
    EXPECT_FALSE(recording());
}

TEST_F(DictationTest, APressWhileRecognisingIsRefused) {
    click();
    rig.feed(speech(0.5));
    press(); // stops; recognition is queued but not run
    // Runs the main queue alone. rig.drain() would also run the recognition, and the transcribing
    // phase that this test needs would be over.
    rig.queue.runUntilIdle();
    EXPECT_EQ(phase(), CapturePhase::transcribing);
    EXPECT_EQ(rig.island->islandState(), "processing");
    release();
    // This press comes while the earlier recording is still waiting for its text. It must start
    // nothing and only say why, and the cancel below is turned down in the same phase.
    press();
    rig.queue.runUntilIdle();
    EXPECT_TRUE(logged("запись не начата — идёт распознавание прошлой записи"));
    EXPECT_TRUE(hinted("dock.processing"));
    rig.island->dictation().cancelRecording();
    EXPECT_TRUE(logged("отмена во время распознавания пока не работает — п. 13"));
    EXPECT_EQ(phase(), CapturePhase::transcribing);
}

// Covers both ways to be refused. A status of denied is final, so the user is not asked and the
// system settings open; with an undetermined status the user is asked first and answers no.
TEST_F(DictationTest, ADeniedMicrophoneRecordsNothing) {
    rig.permission.setStatus(platform::audio::capture::AuthorizationStatus::denied);
    click();
    EXPECT_TRUE(logged("микрофон запрещён в системе — запись не заказываю"));
    EXPECT_EQ(rig.opener.opened(), std::vector<std::string>{DictationSession::microphoneSettingsURL});
    EXPECT_EQ(phase(), CapturePhase::idle);
    EXPECT_EQ(rig.permission.requests(), 0);
    // Media must not be paused for a recording that never begins.
    EXPECT_EQ(rig.pauses, 0);
    EXPECT_TRUE(hinted("mic.denied"));

    rig.permission.setStatus(platform::audio::capture::AuthorizationStatus::notDetermined);
    rig.permission.setAnswer(false);
    click();
    EXPECT_TRUE(logged("микрофон не разрешён — записывать нечем"));
    EXPECT_EQ(phase(), CapturePhase::idle);
    EXPECT_FALSE(recording());
    // One opening of the settings for each of the two refusals.
    EXPECT_EQ(rig.opener.opened().size(), 2u);
}

TEST_F(DictationTest, SilentRecordingsAreKeptAsDraftsForRecovery) {
    // 4800 samples are 0.3 s of silence, too short to bother the user with a hint; the 32000
    // samples below are 2 s and do bring one. Neither goes to recognition right away, yet both are
    // kept as drafts.
    dictate(std::vector<float>(4800, 0.0f));
    EXPECT_TRUE(logged("запись 0.3 с — тишина"));
    EXPECT_FALSE(hinted("silence.kept"));
    EXPECT_TRUE(rig.recognitions.empty());
    EXPECT_EQ(rig.home.drafts.pending().size(), 1u);
    dictate(std::vector<float>(32000, 0.0f));
    EXPECT_TRUE(hinted("silence.kept"));
    EXPECT_EQ(phase(), CapturePhase::idle);
    // The recovery pass 8 s after the settle recognises both.
    rig.advance(8);
    rig.drain();
    // The length tells the two recordings apart: 4800 and 32000 samples. A set is used so that the
    // order in which the pass takes them does not matter.
    std::set<std::size_t> lengths;
    for (const auto& call : rig.recognitions)
        lengths.insert(call.samples);
    EXPECT_EQ(lengths, (std::set<std::size_t>{4800, 32000}));
}

TEST_F(DictationTest, NothingHeardKeepsTheDraftForTheNextPass) {
    // No answer is queued yet, so the recognizer returns nothing for real speech. That is treated
    // as a reason to try again, not as a finished dictation, and the draft stays.
    dictate(speech(1.0));
    EXPECT_TRUE(logged("модель ничего не услышала — черновик оставлен"));
    EXPECT_TRUE(hinted("heard.nothing"));
    EXPECT_EQ(rig.home.drafts.pending().size(), 1u);
    rig.answers.push_back(std::string("позже"));
    rig.advance(8);
    rig.drain();
    // The first try and the one made by the recovery pass. The late text is stored as pending, and
    // only then does its draft go.
    EXPECT_EQ(rig.recognitions.size(), 2u);
    auto records = rig.home.history.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, HistoryRecord::Status::pending);
    EXPECT_TRUE(rig.home.drafts.pending().empty());
}

// Recognition still runs, but its text must leave no trace: no record, no paste, nothing on the
// clipboard, and no draft with the sound. The log gives only the length, 6 characters, and not the
// text.
TEST_F(DictationTest, APasswordFieldGetsNothingAndTheDraftGoes) {
    rig.accessibility.focused = platform::accessibility::FakeFocusedField{.role = "AXSecureTextField"};
    rig.answers.push_back(std::string("секрет"));
    dictate(speech(1.0));
    EXPECT_TRUE(logged("поле пароля — ничего не сохранено и не вставлено (6 знаков)"));
    EXPECT_TRUE(rig.home.history.records().empty());
    EXPECT_EQ(rig.keys.pastes, 0);
    EXPECT_EQ(clipboard(), "");
    EXPECT_TRUE(rig.home.drafts.pending().empty());
    EXPECT_TRUE(hinted("secure.field"));
}

TEST_F(DictationTest, WithoutAccessibilityTheTextWaitsOnTheClipboard) {
    rig.answers.push_back(std::string("в буфер"));
    rig.accessibility.frontApplication = "Editor";
    rig.accessibility.trusted = false;
    dictate(speech(1.0));
    auto records = rig.home.history.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, HistoryRecord::Status::pending);
    // "Editor" is in front, but nothing was inserted there, so the record names no application.
    EXPECT_EQ(records[0].app, "");
    EXPECT_EQ(clipboard(), "в буфер");
    EXPECT_EQ(rig.keys.pastes, 0);
    // The missing permission is also the moment to offer granting it, once for this dictation.
    EXPECT_EQ(rig.accessibilityOffers, 1);
    EXPECT_TRUE(hinted("insert.clipboard"));
    EXPECT_TRUE(rig.home.drafts.pending().empty());
}

// Accessibility is granted in all of these cases, yet the text cannot be known to have arrived. It
// must stay on the clipboard, be stored as pending, and never be logged as inserted.
TEST_F(DictationTest, APasteThatCannotLandWaitsOnTheClipboardAndSaysSo) {
    using platform::accessibility::FakeFocusedField;
    using platform::accessibility::TextFocus;
    struct Case {
        const char* name;
        std::optional<FakeFocusedField> focused;
        bool keysWork;
        std::optional<TextFocus> window = {};
        // How many paste keystrokes the case should add. Only the window that shows nothing gets
        // one: the keys are sent blind, and the log line says so. The 9 in the lines is the length
        // of "в пустоту".
        int pastes = 0;
        std::string line = "текст в буфере обмена, вставь сам (9 знаков)";
    };
    const Case cases[] = {
        {"no field in focus", FakeFocusedField{.editable = false}, true},
        {"no key events", FakeFocusedField{}, false},
        {"no active window", std::nullopt, true, TextFocus::noWindow},
        {"the island focused", FakeFocusedField{}, true, TextFocus::ownWindow},
        {"a window that shows nothing", std::nullopt, true, std::nullopt, 1,
         "Ctrl+V ушёл вслепую — текст и в буфере обмена, вставь сам (9 знаков)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.accessibility.frontApplication = "Editor";
        rig.accessibility.focused = c.focused;
        rig.accessibility.window = c.window;
        rig.keys.works = c.keysWork;
        // Gives the clipboard something that a restore would bring back. After the 10 s below it
        // must still hold the dictated text, since the user has yet to paste it.
        rig.pasteboard.copyFromOtherApplication("user text");
        // Paste counts, log lines and records add up over the cases, so the count and the log are
        // compared with where they stood before this one.
        auto pastesBefore = rig.keys.pastes;
        auto before = rig.logLines().size();
        rig.answers.push_back(std::string("в пустоту"));
        dictate(speech(1.0));
        rig.advance(10); // past the time a restore would come
        rig.drain();
        EXPECT_EQ(clipboard(), "в пустоту");
        EXPECT_EQ(rig.keys.pastes, pastesBefore + c.pastes);
        auto lines = rig.logLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("Вставлено знаков"); }),
                  0);
        EXPECT_NE(std::ranges::find(lines, c.line), lines.end()) << testing::PrintToString(lines);
        EXPECT_TRUE(hinted("insert.clipboard.manual"));
        EXPECT_FALSE(hinted("insert.clipboard")) << "Accessibility is granted";
        EXPECT_EQ(rig.accessibilityOffers, 0) << "Accessibility is granted";
        auto records = rig.home.history.records();
        EXPECT_FALSE(records.empty());
        // Looks at the records of the earlier cases too, which must all have stayed pending and
        // without an application.
        EXPECT_TRUE(std::ranges::all_of(records, [](const HistoryRecord& r) {
            return r.status == HistoryRecord::Status::pending && r.app.empty();
        })) << "not inserted: a record the user still has to paste";
        EXPECT_TRUE(rig.home.drafts.pending().empty());
    }
}

TEST_F(DictationTest, AClipboardThatTakesNoTextGetsNoPasteAndTheTextWaitsInTheHistory) {
    rig.pasteboard.refuses = true; // a compositor without a seat has no clipboard
    // The history is not emptied between the two passes, so it should hold one record after the
    // first and two after the second.
    std::size_t dictations = 0;
    // With Accessibility the text goes through the insertion; without it, through a plain copy.
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "with Accessibility" : "without Accessibility");
        rig.accessibility.trusted = trusted;
        auto before = rig.logLines().size();
        auto hintsBefore = rig.web().scripts().size();
        rig.answers.push_back(std::string("никуда"));
        dictate(speech(1.0));
        ++dictations;
        EXPECT_EQ(rig.keys.pastes, 0) << "a paste would bring what the clipboard held before";
        auto lines = rig.logLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(std::ranges::count(lines, "буфер обмена не принял текст — он только в истории (6 знаков)"), 1);
        EXPECT_TRUE(std::ranges::none_of(lines, [](const std::string& l) {
            return l.find("текст в буфере обмена") != std::string::npos;
        })) << "nothing claims the text is on the clipboard";
        auto scripts = rig.web().scripts();
        scripts.erase(scripts.begin(), scripts.begin() + static_cast<std::ptrdiff_t>(hintsBefore));
        // Does the same search as hinted(), but only in the scripts of this pass, so a hint from
        // the first pass cannot answer for the second.
        auto shows = [&](const char* key) {
            auto text = rig.home.i18n.t(key);
            return std::ranges::any_of(scripts,
                                       [&](const std::string& s) { return s.find(text) != std::string::npos; });
        };
        EXPECT_TRUE(shows("insert.clipboard.refused"));
        EXPECT_FALSE(shows("insert.clipboard.manual")) << "nothing is on the clipboard to paste";
        EXPECT_FALSE(shows("insert.clipboard")) << "nothing is on the clipboard to paste";
        auto records = rig.home.history.records();
        ASSERT_EQ(records.size(), dictations);
        EXPECT_TRUE(std::ranges::all_of(records, [](const HistoryRecord& r) {
            return r.status == HistoryRecord::Status::pending && r.text == "никуда";
        }));
        EXPECT_TRUE(rig.home.drafts.pending().empty());
    }
}

TEST_F(DictationTest, AHistoryWriteThatFailsKeepsTheDraft) {
    rig.answers.push_back(std::string("текст"));
    // A plain file takes the place of the history directory, so that storing a record fails. The
    // directory has to go first, as a file cannot be written over a directory that is still there.
    std::filesystem::remove_all(rig.home.history.store().directory());
    platform::files::writeAtomically(rig.home.privateRoot() / "history", std::string("x"));
    dictate(speech(1.0));
    EXPECT_TRUE(logged("журнал не записан — звук оставлен в буфере"));
    EXPECT_EQ(rig.keys.pastes, 1) << "the text is still inserted";
    // With no record stored, the draft is the only thing from which the text can be recovered, so
    // it outlives even a successful paste.
    EXPECT_EQ(rig.home.drafts.pending().size(), 1u);
}

// The usual message for a refused clipboard sends the user to the history. Here the history has
// failed as well, so the message must depend on both results and say that the text is in neither
// place.
TEST_F(DictationTest, AClipboardThatRefusesWithAHistoryThatFailsClaimsNeither) {
    rig.pasteboard.refuses = true;
    rig.answers.push_back(std::string("текст"));
    std::filesystem::remove_all(rig.home.history.store().directory());
    platform::files::writeAtomically(rig.home.privateRoot() / "history", std::string("x"));
    dictate(speech(1.0));
    EXPECT_TRUE(logged("буфер обмена не принял текст, и в истории его нет (5 знаков)"));
    EXPECT_FALSE(logged("буфер обмена не принял текст — он только в истории (5 знаков)"));
    EXPECT_TRUE(hinted("insert.clipboard.unsaved"));
    EXPECT_FALSE(hinted("insert.clipboard.refused")) << "the history holds nothing";
    EXPECT_EQ(rig.keys.pastes, 0);
    EXPECT_EQ(rig.home.drafts.pending().size(), 1u) << "the audio is all that is left";
}

TEST_F(DictationTest, RecognitionFailureKeepsTheDraft) {
    // An exception in the queue of answers stands for a failing engine. Its text ends up in the
    // log line, while the user sees the general hint.
    rig.answers.push_back(std::runtime_error("движок занят"));
    dictate(speech(1.0));
    EXPECT_TRUE(logged("распознать не вышло: движок занят"));
    EXPECT_TRUE(hinted("decode.failed"));
    EXPECT_EQ(rig.home.drafts.pending().size(), 1u);
    EXPECT_EQ(phase(), CapturePhase::idle);
}

// For English the recognizer translates by itself and the translator is not asked. For German the
// recognizer gives the spoken text, and the translator then gets it together with the target, as
// "de:привет".
TEST_F(DictationTest, TranslationTargetsDecideWhoTranslates) {
    rig.home.settings.set("translate_to", "en");
    rig.answers.push_back(std::string("hello"));
    dictate(speech(0.5));
    EXPECT_TRUE(rig.recognitions.back().translate);
    EXPECT_TRUE(rig.translations.empty());

    rig.home.settings.set("translate_to", "de");
    rig.home.settings.set("language", "ru");
    rig.answers.push_back(std::string("привет"));
    dictate(speech(0.5));
    EXPECT_FALSE(rig.recognitions.back().translate);
    EXPECT_EQ(rig.recognitions.back().language, "ru");
    EXPECT_EQ(rig.translations, std::vector<std::string>{"de:привет"});
    // "привет" has 6 characters and "[de] привет" has 4 + 1 + 6 = 11.
    EXPECT_TRUE(logged("перевод → de: 6 → 11 знаков"));
    auto records = rig.home.history.records();
    ASSERT_EQ(records.size(), 2u);
    // Finds the German record by its text, so the test does not depend on the order of the two
    // records.
    auto german = std::ranges::find(records, std::string("[de] привет"), &HistoryRecord::text);
    ASSERT_NE(german, records.end());
    EXPECT_EQ(german->raw, "привет");
    EXPECT_EQ(german->origin, HistoryRecord::Origin::translation);
}

TEST_F(DictationTest, TheCapStopsARecordingAfterFortyFiveMinutes) {
    rig.answers.push_back(std::string("долго"));
    click();
    // Some sound has to arrive first, or the recorder's first-buffer watchdog would end the
    // recording long before the cap.
    rig.feed(speech(0.1));
    // 45 minutes are 2700 s. After 2699.9 s the recording still runs, and 0.2 s more takes it past
    // the cap.
    rig.advance(2699.9);
    EXPECT_TRUE(recording());
    rig.advance(0.2);
    rig.drain();
    EXPECT_FALSE(recording());
    EXPECT_TRUE(logged("предел записи 45 мин — останавливаю и отправляю в расшифровку"));
    EXPECT_TRUE(hinted("record.cap", {{"minutes", "45"}}));
    // A stop by the cap is followed by recognition just as a click is, so nothing said before it
    // is lost.
    EXPECT_EQ(rig.home.history.records().size(), 1u);
}

TEST_F(DictationTest, ACancelledRecordingLeavesNoDraft) {
    click();
    rig.feed(speech(0.5));
    // The cancel takes effect inside the call: the checks follow without a drain.
    rig.island->dictation().cancelRecording();
    EXPECT_TRUE(logged("запись отменена"));
    EXPECT_FALSE(recording());
    EXPECT_TRUE(rig.home.drafts.pending().empty());
    EXPECT_EQ(phase(), CapturePhase::idle);
    EXPECT_EQ(rig.resumes, 1);
}

TEST_F(DictationTest, NoBuffersAbandonTheRecording) {
    // Nothing is fed after this click, so the microphone is open but silent at the level of
    // buffers. This differs from recorded silence, which does arrive and is kept as a draft; here
    // there is no sound to keep.
    click();
    rig.advance(3.1); // the recorder's first-buffer watchdog
    rig.drain();
    EXPECT_TRUE(logged("вход «Built-in Microphone» (48000 Гц) открылся, но буферы не пришли — запись не состоялась"));
    EXPECT_TRUE(hinted("mic.silent"));
    EXPECT_EQ(phase(), CapturePhase::idle);
    EXPECT_TRUE(rig.home.drafts.pending().empty());
}
