/*
 * Drives one dictation session from toggle to history record on fakes and hand-run queues, and
 * checks the calls the view receives, the phase, the drafts and the records. A test opens the
 * microphone, drains the queues, delivers tone buffers, stops, and drains again so that
 * recognition and insertion can run. The stop itself works at once, while recognition waits on its
 * own queue, so a test can look at or change state between the two. Timed hints are tested by
 * advancing the shared clock, which a plain drain leaves to the test.
 */
#include "ParlixShell/Dictation/DictationSession.hpp"
#include "ParlixShell/Dictation/CaptureSession.hpp"
#include "ParlixShell/Dictation/Inserter.hpp"
#include "ParlixShell/Dictation/Recorder.hpp"
#include "ParlixShell/Sealed/Drafts.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/accessibility/FakeAccessibility.hpp"
#include "platform/audio/capture/FakeAudioHardware.hpp"
#include "platform/audio/capture/FakeCaptureSystem.hpp"
#include "platform/audio/capture/FakeMicrophoneAccess.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/launch/FakeUrlOpener.hpp"
#include "platform/pasteboard/FakePasteboard.hpp"
#include "tests/ParlixShell/FakeDictationView.hpp"
#include "tests/ParlixShell/FakeMediaPause.hpp"
#include "tests/ParlixShell/FakeRecognizer.hpp"
#include "tests/ParlixShell/FakeTextTranslator.hpp"
#include "tests/ParlixShell/SealedHome.hpp"
#include "tests/support/AudioFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parlix;

namespace {

// One session over its four fakes, the real recorder, capture state and insertion on the
// platform fakes, and a sealed home; every queue is run by hand.
class DictationSessionTest : public ::testing::Test {
protected:
    // This body runs after all members are built, so the session already exists when the devices
    // and the focus are set here. The uid "mic-1" is the same in the device list and in the
    // capture system, and device 1 is made the default input, so both fakes describe one
    // microphone.
    DictationSessionTest() {
        hardware.setDevices({{.id = 1,
                              .name = "Built-in Microphone",
                              .uid = "mic-1",
                              .transport = platform::audio::capture::TransportType::builtIn}});
        hardware.setDefaultInput(1);
        capture.addDevice("mic-1");
        accessibility.trusted = true;
        accessibility.frontApplication = "Editor";
        accessibility.focused = platform::accessibility::FakeFocusedField{}; // a field that shows no text
    }

    // Work on one queue can post to another, so the passes repeat until one of them runs nothing
    // on any queue. The counts are added rather than joined with ||, which would stop at the first
    // busy queue and leave the others unrun in that pass.
    void drain() {
        while (queue.runUntilIdle() + recognitionQueue.runUntilIdle() + recoveryQueue.runUntilIdle() > 0) {
        }
    }
    // Opens the microphone, delivers `seconds` of a tone in 50 ms buffers, and stops.
    void dictate(double seconds) {
        session.toggleRecording();
        // The microphone opens through queued work. Without this drain there may be no capture
        // session yet for lastSession() to hand the buffers to.
        drain();
        auto samples = testsupport::audio::sine(220, 16000, static_cast<std::size_t>(seconds * 16000), 0.3f);
        // At 16000 samples a second, 800 samples make 50 ms. For 0.5 s there are 8000 samples,
        // sent as ten buffers; std::min cuts the last one short when the length is no multiple of
        // 800.
        for (std::size_t at = 0; at < samples.size(); at += 800)
            capture.lastSession()->deliver(
                std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                   samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + 800))));
        drain();
        // The stop is deliberately left undrained: on return the draft is sealed and recognition
        // is still queued. Callers use that gap to change settings or to cancel, and must call
        // drain() themselves to get a result.
        session.toggleRecording();
    }
    bool shown(const std::string& call) const { return std::ranges::find(view.calls, call) != view.calls.end(); }
    std::string t(const std::string& key) const { return home.i18n.t(key); }
    std::string clipboard() const {
        auto found = pasteboard.contents().find(platform::pasteboard::plainTextType);
        return found == pasteboard.contents().end() ? "" : found->second;
    }

    // Members are built from top to bottom and destroyed in reverse. The session at the end takes
    // references to those above it, so it must stay below them. The three queues share this one
    // clock.
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue{clock};
    platform::dispatch::ManualQueue recognitionQueue{clock};
    platform::dispatch::ManualQueue recoveryQueue{clock};
    testsupport::SealedHome home{&queue};
    platform::audio::capture::FakeAudioHardware hardware;
    platform::audio::capture::FakeCaptureSystem capture;
    platform::audio::capture::FakeMicrophoneAccess microphone;
    platform::accessibility::FakeAccessibility accessibility;
    platform::pasteboard::FakePasteboard pasteboard;
    platform::pasteboard::FakeKeyPoster keys;
    platform::launch::FakeUrlOpener opener;
    std::vector<std::string> log;
    // Main, session and tap work all go to the same queue, so running that queue carries the
    // recorder through its steps on the test's own thread. Recorder and session write to the same
    // log.
    Recorder recorder{{.hardware = hardware,
                       .capture = capture,
                       .mainQueue = queue,
                       .log = [this](std::string_view line) { log.emplace_back(line); },
                       .sessionQueue = &queue,
                       .tapQueue = &queue}};
    // Handed to the session, which moves it through its phases; the tests read the phase from here
    // and do not ask the session.
    CaptureSession captureState;
    Inserter inserter{{.accessibility = accessibility, .pasteboard = pasteboard, .keys = keys, .mainQueue = queue}};
    testsupport::FakeDictationView view;
    std::shared_ptr<testsupport::FakeRecognizer> recognizer = std::make_shared<testsupport::FakeRecognizer>();
    std::shared_ptr<testsupport::FakeTextTranslator> translator = std::make_shared<testsupport::FakeTextTranslator>();
    testsupport::FakeMediaPause media;
    DictationSession session{{.view = view,
                              .recorder = recorder,
                              .capture = captureState,
                              .inserter = inserter,
                              .recognizer = recognizer,
                              .translator = translator,
                              .media = &media,
                              .settings = home.settings,
                              .i18n = home.i18n,
                              .drafts = home.drafts,
                              .history = home.history,
                              .vault = home.vault,
                              .microphone = microphone,
                              .accessibility = accessibility,
                              .opener = opener,
                              .mainQueue = queue,
                              .recognitionQueue = recognitionQueue,
                              .recoveryQueue = recoveryQueue,
                              .log = [this](std::string_view line) { log.emplace_back(line); }}};
};

} // namespace

// Follows one dictation in three stages: opening, recording from the first buffer on, and the stop
// with its recognition. The view's calls are cleared between stages, so each comparison covers one
// stage in exact order.
TEST_F(DictationSessionTest, ADictationRunsFromTheMicrophoneToTheHistoryRecordAndTheInsertion) {
    recognizer->answers.push_back(std::string("Привет мир"));
    session.toggleRecording();
    drain();
    // The microphone is open but has delivered nothing yet, so the view shows an opening hint and
    // no recording state. Media is paused already at this point, before any sound arrives.
    EXPECT_EQ(view.calls, (std::vector<std::string>{"open", "flash " + t("mic.opening") + " 2s"}));
    EXPECT_EQ(media.pauses, 1);
    view.calls.clear();
    // One buffer of 16000 samples is one second of sound. Its arrival is what removes the opening
    // hint and turns the state to recording.
    capture.lastSession()->deliver(testsupport::audio::sine(220, 16000, 16000, 0.3f));
    drain();
    EXPECT_EQ(view.calls, (std::vector<std::string>{"clear hint", "state recording", "tape"}));
    EXPECT_EQ(captureState.phase(), CapturePhase::recording);

    view.calls.clear();
    session.toggleRecording();
    // No drain comes between the toggle and this check, so these calls, the media resume and the
    // sealed draft must all happen inside toggleRecording() itself.
    EXPECT_EQ(view.calls, (std::vector<std::string>{"level 0.000000", "state idle", "tape", "state processing"}));
    EXPECT_EQ(media.resumes, 1);
    ASSERT_EQ(home.drafts.pending().size(), 1u) << "sealed before recognition";
    EXPECT_TRUE(recognizer->calls.empty()) << "recognition waits for its queue";
    drain();

    ASSERT_EQ(recognizer->calls.size(), 1u);
    EXPECT_EQ(recognizer->calls[0].samples, 16000u);
    // No language has been chosen in the settings, so the request carries none; the same holds for
    // English output, as no translation target is set.
    EXPECT_EQ(recognizer->calls[0].request.language, std::nullopt);
    EXPECT_FALSE(recognizer->calls[0].request.englishOutput);
    auto records = home.history.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Привет мир");
    EXPECT_EQ(records[0].app, "Editor");
    EXPECT_EQ(records[0].status, HistoryRecord::Status::saved);
    EXPECT_EQ(keys.pastes, 1);
    EXPECT_TRUE(home.drafts.pending().empty()) << "the draft goes once its record is stored";
    EXPECT_EQ(view.calls.back(), "state idle");
    EXPECT_EQ(captureState.phase(), CapturePhase::idle);
}

// Runs the same spoken text through different targets. Each row gives the setting, the
// translator's answer, what the recognizer and the translator should be asked, and the record that
// should come out.
TEST_F(DictationSessionTest, TheTranslationTargetDecidesWhoTranslates) {
    struct Case {
        const char* target;
        // A value makes the fake translator refuse with that message; nullopt lets it translate.
        std::optional<std::string> refusal;
        bool englishOutput;
        std::vector<std::string> translated;
        const char* text;
        HistoryRecord::Origin origin;
    };
    const Case cases[] = {
        {"", std::nullopt, false, {}, "привет", HistoryRecord::Origin::dictation},
        // English is the recognizer's own output; the translator is not asked.
        {"en", std::nullopt, true, {}, "привет", HistoryRecord::Origin::translation},
        {"de", std::nullopt, false, {"de:привет"}, "[de] привет", HistoryRecord::Origin::translation},
        // A refused translation delivers the text as spoken, still marked as a translation.
        {"de", std::string("no kit"), false, {"de:привет"}, "привет", HistoryRecord::Origin::translation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.refusal ? " refused" : ""));
        // The cases share one home and one session. Records, recognizer calls and translator
        // requests of the previous case must go first, or the checks for exactly one call and one
        // record would fail from the second case on.
        for (const auto& record : home.history.records())
            home.history.store().remove(record.id);
        recognizer->calls.clear();
        translator->requests.clear();
        translator->refusal = c.refusal;
        home.settings.set("translate_to", std::string(c.target));
        recognizer->answers.push_back(std::string("привет"));
        dictate(0.5);
        drain();
        ASSERT_EQ(recognizer->calls.size(), 1u);
        EXPECT_EQ(recognizer->calls[0].request.englishOutput, c.englishOutput);
        EXPECT_EQ(translator->requests, c.translated);
        auto records = home.history.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, c.text);
        // The spoken text is kept in raw only when the delivered text differs from it. "[de]
        // привет" keeps "привет" there, while a refused translation delivers "привет" itself and
        // leaves raw empty.
        EXPECT_EQ(records[0].raw, std::string(c.text) == "привет" ? "" : "привет");
        EXPECT_EQ(records[0].origin, c.origin);
    }
}

TEST_F(DictationSessionTest, ARecordingKeepsTheChoicesReadAsItEnds) {
    home.settings.set("language", std::string("ru"));
    recognizer->answers.push_back(std::string("привет"));
    dictate(0.5);
    // Changed while the recognition waits for its queue.
    home.settings.set("language", std::string("he"));
    // The recording has already stopped, so neither this target nor the new language may reach it:
    // the request still says "ru", the translator is not asked, and the record counts as plain
    // dictation.
    home.settings.set("translate_to", std::string("de"));
    drain();
    ASSERT_EQ(recognizer->calls.size(), 1u);
    EXPECT_EQ(recognizer->calls[0].request.language, "ru");
    EXPECT_TRUE(translator->requests.empty());
    auto records = home.history.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].origin, HistoryRecord::Origin::dictation);
}

// Cancels twice: first during a recording, which must vanish without a trace, then during a
// recognition, which must run on to its record.
TEST_F(DictationSessionTest, CancelEndsARecordingWithoutRecognitionButNotARecognition) {
    session.toggleRecording();
    drain();
    capture.lastSession()->deliver(testsupport::audio::sine(220, 16000, 8000, 0.3f));
    drain();
    view.calls.clear();
    session.cancelRecording();
    drain();
    // The same calls as an ordinary stop makes, but without "state processing", since nothing is
    // sent to recognition.
    EXPECT_EQ(view.calls, (std::vector<std::string>{"level 0.000000", "state idle", "tape"}));
    EXPECT_EQ(media.resumes, 1);
    EXPECT_FALSE(recorder.isOpen());
    EXPECT_TRUE(recognizer->calls.empty());
    EXPECT_TRUE(home.drafts.pending().empty()) << "a cancelled recording keeps nothing";
    EXPECT_EQ(captureState.phase(), CapturePhase::idle);

    recognizer->answers.push_back(std::string("дальше"));
    dictate(0.5);
    view.calls.clear();
    // dictate() returned with recognition still queued, so this cancel meets the processing phase.
    // It only flashes a notice, and the drain afterwards still stores the record.
    session.cancelRecording();
    EXPECT_EQ(view.calls, std::vector<std::string>{"flash " + t("dock.processing")});
    drain();
    EXPECT_EQ(home.history.records().size(), 1u) << "the running recognition still delivers";
}

TEST_F(DictationSessionTest, AFailedRecognitionKeepsTheDraftAndShowsItsCauseAfterTheFailure) {
    recognizer->answers.push_back(std::runtime_error("engine busy"));
    recognizer->cause = "no model file";
    dictate(0.5);
    view.calls.clear();
    drain();
    // The general failure is flashed first, for 4 s. The cause is not in this list because it
    // waits for its own turn.
    EXPECT_EQ(view.calls, (std::vector<std::string>{"state idle", "flash " + t("decode.failed") + " 4s"}));
    EXPECT_NE(std::ranges::find(log, "распознать не вышло: engine busy"), log.end());
    EXPECT_EQ(home.drafts.pending().size(), 1u);
    EXPECT_TRUE(home.history.records().empty());
    EXPECT_EQ(captureState.phase(), CapturePhase::idle);
    view.calls.clear();
    // 3.9 s and then 0.1 s make the 4 s of the first flash. The cause must not appear before that
    // time is up, or it would replace the failure message while it is still being shown.
    queue.advance(3.9);
    EXPECT_TRUE(view.calls.empty());
    queue.advance(0.1);
    EXPECT_EQ(view.calls, std::vector<std::string>{"flash no model file 10s"});
}

TEST_F(DictationSessionTest, StartAndStopFromOutsideActOnlyWhereTheyMeanSomething) {
    // One answer for each of the two recordings below that reach recognition; the stop with
    // nothing running uses none.
    recognizer->answers.push_back(std::string("раз"));
    recognizer->answers.push_back(std::string("два"));
    session.stopRecording();
    drain();
    EXPECT_EQ(captureState.phase(), CapturePhase::idle) << "a stop with nothing recording";
    EXPECT_TRUE(capture.sessions().empty());

    session.startRecording();
    drain();
    capture.lastSession()->deliver(testsupport::audio::sine(220, 16000, 16000, 0.3f));
    drain();
    ASSERT_EQ(captureState.phase(), CapturePhase::recording);
    // Unlike toggleRecording(), a repeated startRecording() leaves a running recording alone.
    session.startRecording();
    EXPECT_EQ(captureState.phase(), CapturePhase::recording) << "a second start does not stop it";
    session.stopRecording();
    drain();
    EXPECT_EQ(home.history.records().size(), 1u);
    EXPECT_EQ(captureState.phase(), CapturePhase::idle);

    // Stopped while the microphone opens: the recording ends as soon as it is up.
    session.startRecording();
    EXPECT_EQ(captureState.phase(), CapturePhase::arming);
    // There is no recording to stop yet, so the request is kept until the microphone delivers. The
    // buffer that follows ends the recording, and its sound is still recognised and becomes the
    // second record.
    session.stopRecording();
    drain();
    capture.lastSession()->deliver(testsupport::audio::sine(220, 16000, 16000, 0.3f));
    drain();
    EXPECT_EQ(captureState.phase(), CapturePhase::idle);
    EXPECT_EQ(home.history.records().size(), 2u);
}

TEST_F(DictationSessionTest, AnEngineHintIsNotTakenAwayByTheClearOfAnEarlierOne) {
    // A 3 s progress hint, then a 12 s notice a second later: the progress hint's time passes
    // without clearing the notice, which goes after its own 12 s.
    session.engineHint("Parakeet: 0% downloaded", 3);
    queue.advance(1);
    session.engineHint("model.bin is missing:\nput it in /models", 12);
    // The notice came at 1 s, so it is due to go at 13 s. These steps take the clock to 3, 4 and
    // 12 s, past the end of the first hint at 3 s, and no clear may be seen.
    for (double step : {2.0, 1.0, 8.0})
        queue.advance(step);
    // The line break in the second message is shown as a space.
    EXPECT_EQ(view.calls, (std::vector<std::string>{"hint Parakeet: 0% downloaded",
                                                    "hint model.bin is missing: put it in /models"}));
    // This brings the clock to 13 s, where the notice's own clear comes, as the only one: three
    // calls in all.
    queue.advance(1);
    EXPECT_EQ(view.calls.back(), "clear hint");
    EXPECT_EQ(view.calls.size(), 3u);
}
