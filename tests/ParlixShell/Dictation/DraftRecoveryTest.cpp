/*
 * Turns recordings left behind as drafts into history records and checks what becomes of each
 * draft when the engine answers, stays empty, refuses or is cut short. Each test writes drafts
 * into the fixture's home, scripts the engine through `answers` and `onRecognise`, and then runs a
 * pass by hand. Both queues are manual, so a test can act between the request for a pass and its
 * work. The outcome is read back from the draft store, the history, the log lines and the view's
 * calls. Log texts are mostly compared whole, so a change of wording in DraftRecovery shows up
 * here.
 */
#include "ParlixShell/Dictation/DraftRecovery.hpp"
#include "ParlixShell/Dictation/CaptureSession.hpp"
#include "ParlixShell/Dictation/Recognizer.hpp"
#include "ParlixShell/Dictation/TargetTranslation.hpp"

#include "ParlixShell/Sealed/Drafts.hpp"
#include "ParlixShell/Sealed/History.hpp"
#include "ParlixShell/Sealed/InternetDate.hpp"
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Files.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "tests/ParlixShell/FakeDictationView.hpp"
#include "tests/ParlixShell/FakeTextTranslator.hpp"
#include "tests/ParlixShell/SealedHome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <variant>

using namespace parlix;
using platform::Uuid;

namespace {

// What the scripted engine answers to one recognition: a text, or a refusal.
using Answer = std::variant<std::string, std::runtime_error>;

// Members are built in the order they are declared and destroyed in reverse. `recovery` stands
// last, so it goes first, while the queues, stores and view it was given still exist.
class DraftRecoveryTest : public ::testing::Test {
protected:
    DraftRecoveryTest() {
        home.useFixedKey();
        home.settings.set("archive_lock", false);
        recovery = std::make_unique<DraftRecovery>(DraftRecovery::Dependencies{
            .drafts = home.drafts,
            .history = home.history,
            .i18n = home.i18n,
            .settings = home.settings,
            .mainQueue = main,
            .workQueue = work,
            .capture = capture,
            .view = view,
            .recognizer = std::make_shared<Scripted>(*this),
            .translation = std::make_shared<const TargetTranslation>(translator, log()),
            .log = log(),
        });
    }

    // The engine, answering from `answers`.
    struct Scripted final : Recognizer {
        explicit Scripted(DraftRecoveryTest& test) : test(test) {}
        // Hands the call on to the fixture, where the tests can reach the script and the record of
        // calls directly.
        std::string recognise(std::vector<float> samples, const RecognitionRequest& request) override {
            return test.recognise(samples, request.language, request.englishOutput);
        }
        // No cause is offered here, so the log line of a refusal ends in the text of the thrown
        // error itself.
        std::optional<std::string> failureCause() override { return std::nullopt; }
        // A plain reference: the engine is held by objects the fixture owns, so the fixture has to
        // outlive them.
        DraftRecoveryTest& test;
    };

    // Works in a fixed order: note the call, run the hook, then use up one answer. With no answers
    // left it returns an empty text, which is how the tests play an engine that heard nothing. A
    // request without a language is noted as "-".
    std::string recognise(const std::vector<float>& samples, const std::optional<std::string>& language,
                          bool translate) {
        calls.push_back({samples.size(), language.value_or("-"), translate});
        // The hook runs before the answer is given, so whatever it does (start a recording, stop
        // the recovery) happens while DraftRecovery is still waiting for this recognition.
        if (onRecognise) onRecognise();
        if (answers.empty()) return "";
        auto answer = answers.front();
        // The answer was copied out above, because popping destroys the element in the queue.
        answers.pop_front();
        if (auto* error = std::get_if<std::runtime_error>(&answer)) throw *error;
        return std::get<std::string>(answer);
    }

    // Stores a draft of constant 0.25 samples and returns its id. The length in seconds is derived
    // at 16000 samples a second, so the default 1600 samples make 0.1 s and 3200 make 0.2 s.
    Uuid draft(std::size_t samples = 1600, const std::string& language = "", bool translating = false) {
        auto id = home.drafts.write(std::vector<float>(samples, 0.25f), static_cast<double>(samples) / 16000, language,
                                    translating);
        EXPECT_TRUE(id);
        return *id;
    }
    // Runs a pass and everything it hands back, to its end.
    void pass() {
        // Only requests the pass; its work waits on the queues until drain() runs them.
        recovery->recoverDrafts();
        drain();
    }
    // Work on one queue may post to the other, so both are run again until a whole round finds
    // nothing to do. The counts are added rather than joined with ||, which would skip the second
    // queue whenever the first had work.
    void drain() {
        while (main.runUntilIdle() + work.runUntilIdle() > 0) {
        }
    }
    // The same sink goes to DraftRecovery and to TargetTranslation, so a test that compares
    // `lines` whole also shows that the translation logged nothing. The line is copied, as a
    // string_view does not own its text.
    std::function<void(std::string_view)> log() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    // What the view was asked to show ("flash text 5s").
    const std::vector<std::string>& flashes() const { return view.calls; }
    // Opens the draft afresh, so it sees what was stored and not what a pass holds in memory. The
    // draft must still exist. An empty result means no try was counted, not that the draft is
    // gone.
    std::optional<std::int64_t> triesOf(const Uuid& id) { return home.drafts.open(id).draft->meta.tries; }

    struct Call {
        std::size_t samples;
        std::string language;
        bool translate;
        // Lets a test compare the whole list of calls in one expectation, order included.
        bool operator==(const Call&) const = default;
    };

    testsupport::SealedHome home;
    // One clock drives both queues, so they can't disagree about the time.
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue main{clock};
    platform::dispatch::ManualQueue work{clock};
    CaptureSession capture;
    testsupport::FakeDictationView view;
    std::shared_ptr<testsupport::FakeTextTranslator> translator = std::make_shared<testsupport::FakeTextTranslator>();
    // Used from the front, one per recognition; leftovers are harmless and show that an engine
    // call did not happen.
    std::deque<Answer> answers;
    std::function<void()> onRecognise;
    std::vector<Call> calls;
    std::vector<std::string> lines;
    // A pointer, so that a test can destroy the recovery while its pass is still queued.
    std::unique_ptr<DraftRecovery> recovery;
};

} // namespace

// With nothing waiting, even the line that counts the waiting drafts is left out.
TEST_F(DraftRecoveryTest, NoDraftsStartNoPass) {
    pass();
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(calls.empty());
}

// Follows one draft through a complete pass. Its 3200 samples give the 0.2 seconds of the record,
// its language and translating flag reach the engine, and that same flag makes the origin
// `translation`.
TEST_F(DraftRecoveryTest, AGoodDraftBecomesAPendingRecord) {
    auto id = draft(3200, "ru", true);
    // Recorded a day before the pass gets to it.
    auto opened = home.drafts.open(id).draft;
    const auto recorded = *InternetDate::parse("2026-03-01T09:41:07Z");
    opened->meta.at = recorded;
    // The date is put in by rewriting the draft under its own id, since the call that writes a
    // draft is given no date.
    ASSERT_TRUE(home.drafts.rewrite(id, opened->meta, opened->samples));
    answers.push_back(std::string("привет"));
    pass();
    EXPECT_EQ(calls, (std::vector<Call>{{3200, "ru", true}}));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"черновиков ждёт разбора: 1", "черновиков восстановлено: 1, не поддалось: 0"}));
    auto records = home.history.all();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "привет");
    EXPECT_EQ(records[0].app, "");
    EXPECT_EQ(records[0].seconds, 0.2);
    EXPECT_EQ(records[0].status, HistoryRecord::Status::pending);
    EXPECT_EQ(records[0].origin, HistoryRecord::Origin::translation);
    EXPECT_EQ(records[0].at, recorded) << "the record is dated when it was said";
    // The listing and the file itself are both checked, so a draft that was only hidden from the
    // list would still fail.
    EXPECT_TRUE(home.drafts.pending().empty());
    EXPECT_FALSE(std::filesystem::exists(home.drafts.store().fileFor(id)));
    EXPECT_TRUE(flashes().empty());
}

// The draft carries just the flag that it was a translation; the target "de" comes from the
// settings. `raw` keeps what the engine returned, while `text` holds the translator's result,
// which the fake marks with the target in brackets.
TEST_F(DraftRecoveryTest, ARecoveredTextIsTranslatedToTheCurrentTarget) {
    home.settings.set("translate_to", "de");
    draft(3200, "ru", true);
    answers.push_back(std::string("привет"));
    pass();
    auto records = home.history.all();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "[de] привет");
    EXPECT_EQ(records[0].raw, "привет");
    EXPECT_EQ(translator->requests, std::vector<std::string>{"de:привет"});
}

// No answers are scripted, so each recognition comes back empty and counts as a try. After two
// tries the third pass leaves the draft alone: the engine is still at two calls, the draft is
// reported as deferred, and the view is not asked for a third message.
TEST_F(DraftRecoveryTest, EmptyResultsCountTriesUntilTheDraftIsDeferred) {
    auto id = draft();
    pass();
    EXPECT_EQ(triesOf(id), 1);
    pass();
    EXPECT_EQ(triesOf(id), 2);
    lines.clear();
    pass();
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(lines.back(), "черновиков восстановлено: 0, не поддалось: 0, отложено прежде: 1");
    EXPECT_EQ(flashes().size(), 2u);
    // The expected text is taken from the same message table with the same count, so the check
    // doesn't depend on the wording of the translation.
    EXPECT_EQ(flashes()[0], "flash " + home.i18n.t("drafts.stuck", {{"count", "1"}}) + " 5s");
}

// A draft without samples is removed and one that can't be opened is kept. Each has its own count
// in the summary, and neither is added to the failed ones. The second pass therefore reports only
// the unreadable draft.
TEST_F(DraftRecoveryTest, HollowAndUnreadableDraftsAreCounted) {
    draft(0);
    auto foreign = Uuid::random();
    // The file lies where the store would keep a draft with this id, so it is listed as pending
    // and fails only when it is opened.
    platform::files::writeAtomically(home.drafts.store().fileFor(foreign), std::string("not an envelope"));
    pass();
    EXPECT_EQ(lines.back(), "черновиков восстановлено: 0, не поддалось: 0, пустых убрано: 1, не открылось: 1");
    EXPECT_EQ(home.drafts.pending().size(), 1u); // the unreadable one stays
    lines.clear();
    pass();
    EXPECT_EQ(lines.back(), "черновиков восстановлено: 0, не поддалось: 0, не открылось: 1");
}

// An exception from the engine speaks about the engine and not about the draft, so the first draft
// gets no try and the second is not attempted. The summary counts one failure although two drafts
// stay behind.
TEST_F(DraftRecoveryTest, AnEngineRefusalEndsThePassWithoutATry) {
    auto first = draft();
    draft();
    answers.push_back(std::runtime_error("не готов"));
    pass();
    EXPECT_EQ(calls.size(), 1u);
    // Index 0 holds the count of waiting drafts. The check also relies on drafts being taken up in
    // the order they were written.
    EXPECT_EQ(lines[1], "черновик " + first.string() + ": движок отказал, попытка не считается — не готов");
    EXPECT_EQ(lines.back(), "черновиков восстановлено: 0, не поддалось: 1");
    EXPECT_EQ(flashes(), std::vector<std::string>{"flash " + home.i18n.t("drafts.stuck", {{"count", "1"}}) + " 5s"});
    EXPECT_EQ(triesOf(first), std::nullopt);
}

// The request for a recording arrives during the first recognition. That draft is still finished
// and stored; the pass gives way before the second one, which stays pending with its answer
// unused.
TEST_F(DraftRecoveryTest, ARecordingStartedMidPassStopsBeforeTheNextDraft) {
    draft();
    draft();
    answers = {std::string("один"), std::string("два")};
    onRecognise = [this] { capture.request(CaptureRoute::dictation); };
    pass();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(lines, (std::vector<std::string>{"черновиков ждёт разбора: 2", "разбор черновиков отложен — идёт запись",
                                               "черновиков восстановлено: 1, не поддалось: 0"}));
    EXPECT_EQ(home.drafts.pending().size(), 1u);
}

// The engine did its part and only the storing failed, so the draft is kept and counted as failed
// in the summary, but no try is held against it.
TEST_F(DraftRecoveryTest, AFailedHistoryWriteKeepsTheDraft) {
    auto id = draft();
    answers.push_back(std::string("текст"));
    // A file where the history folder should be: nothing can be stored there.
    std::filesystem::remove_all(home.history.store().directory());
    // The folder had to be removed first, because a file can't take the place of an existing
    // folder.
    platform::files::writeAtomically(home.privateRoot() / "history", std::string("x"));
    pass();
    EXPECT_EQ(lines.back(), "черновиков восстановлено: 0, не поддалось: 1");
    EXPECT_EQ(triesOf(id), std::nullopt);
}

// A record carries the id of its draft, and that is how a repeat is recognised. The stored text
// stays, the new one is dropped, and the draft left over is deleted after all.
TEST_F(DraftRecoveryTest, ADraftWhoseRecordIsStoredIsNotStoredAgain) {
    auto id = draft();
    HistoryRecord earlier;
    earlier.id = id; // stored by an earlier pass whose deletion of the draft failed
    earlier.text = "раньше";
    ASSERT_TRUE(home.history.append(earlier));
    answers.push_back(std::string("снова"));
    pass();
    auto records = home.history.all();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "раньше");
    EXPECT_TRUE(home.drafts.pending().empty());
}

TEST_F(DraftRecoveryTest, PassesRunOneAtATime) {
    draft();
    // Two answers are scripted for one draft, so a second recognition would have a text of its own
    // to return and would show in the counts.
    answers = {std::string("один"), std::string("два")};
    recovery->recoverDrafts();
    recovery->recoverDrafts(); // while the first still waits on the work queue
    EXPECT_TRUE(recovery->isRunning());
    drain();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(home.history.all().size(), 1u);
    EXPECT_FALSE(recovery->isRunning());
    // The second request ran once the first pass ended, and found nothing left.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"черновиков ждёт разбора: 1", "черновиков восстановлено: 1, не поддалось: 0"}));
}

// The queued work outlives the object that posted it. When it runs it must neither call the engine
// nor write a summary, and the draft has to stay for a later pass.
TEST_F(DraftRecoveryTest, APassOutlivingItsOwnerEndsSilently) {
    draft();
    recovery->recoverDrafts();
    recovery.reset();
    drain();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(lines, std::vector<std::string>{"черновиков ждёт разбора: 1"});
    EXPECT_EQ(home.drafts.pending().size(), 1u);
}

TEST_F(DraftRecoveryTest, AQuitDuringARecognitionKeepsItsDraftAndEndsThePass) {
    auto first = draft(1600);
    auto second = draft(3200);
    answers = {std::string("первый"), std::string("второй")};
    // The quit comes while the first draft is being recognised.
    onRecognise = [this] { recovery->stop(); };
    pass();
    EXPECT_EQ(calls.size(), 1u) << "no further draft is taken up";
    EXPECT_TRUE(home.history.records().empty()) << "the text of the interrupted recognition is dropped";
    EXPECT_TRUE(home.drafts.open(first).draft);
    EXPECT_TRUE(home.drafts.open(second).draft);
    EXPECT_EQ(triesOf(first), std::nullopt) << "the interrupted recognition is no try";
    // Searched for anywhere in the log, so its place among the other lines is left open.
    EXPECT_NE(std::ranges::find(lines, "выход во время разбора: черновик " + first.string() +
                                           " оставлен до следующего запуска"),
              lines.end());

    // The hook would call stop() again on any later recognition. With it cleared, only the first
    // stop can be what keeps the new pass from starting.
    onRecognise = nullptr;
    recovery->recoverDrafts();
    EXPECT_EQ(work.runUntilIdle(), 0u) << "no pass starts after the quit";
    EXPECT_FALSE(recovery->isRunning());
}
