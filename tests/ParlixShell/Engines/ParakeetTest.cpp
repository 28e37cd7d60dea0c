/*
 * Checks the Parakeet adapter over a fake backend: how it moves from missing or installed through
 * downloading and loading to ready or failed, when it tries again, and how it recognises. ensure()
 * and retry() set the state and queue the work, and the work happens when a test runs the queue.
 * Two clocks are kept apart: the queue's clock drives the waits between downloads, and the
 * observed clock drives the time limit of a recognition. Reported states and log lines are
 * collected for comparison. Adapters made later in a test share the same disk and backend, which
 * imitates the next start.
 */
#include "ParlixShell/Engines/Parakeet.hpp"

#include "ParlixShell/Sealed/StorageIdentity.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "tests/ParlixShell/BackgroundCall.hpp"
#include "tests/ParlixShell/FakeParakeetBackend.hpp"
#include "tests/ParlixShell/ObservedClock.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"
#include "tests/ParlixShell/SharedLog.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

using parlix::Parakeet;
using parlix::ParakeetFailure;
using State = parlix::ParakeetState;
using testsupport::BackgroundCall;

namespace {

template <class Call> std::string parakeetFailureOf(Call&& call) {
    return testsupport::failureOf<ParakeetFailure>(std::forward<Call>(call));
}

// Holds one adapter with its fakes. The adapter is declared last and so destroyed first, while the
// queue it points to and the list its callback fills still exist.
class ParakeetTest : public ::testing::Test {
protected:
    ParakeetTest() {
        // The spaces and the line break are there to be trimmed: transcribe() is expected to
        // return the bare word.
        backend->setText("  распознано \n");
        parakeet = makeParakeet();
    }
    // Builds an adapter on the shared backend, queue and log. A second one takes over nothing from
    // the first in memory, so what it knows at once comes from the disk or the backend.
    std::unique_ptr<Parakeet> makeParakeet() {
        Parakeet::Dependencies d;
        d.backend = backend;
        d.clock = clock;
        d.tasks = &tasks;
        auto adapter = std::make_unique<Parakeet>(std::move(d));
        adapter->setLog(log.sink());
        adapter->setOnState([this](const State& state) {
            std::lock_guard lock(reportedMutex);
            reported.push_back(state);
        });
        return adapter;
    }
    // Hands over the states reported since the last call and empties the list, so each comparison
    // covers just the steps in between.
    std::vector<State> takeReported() {
        std::lock_guard lock(reportedMutex);
        return std::exchange(reported, {});
    }
    // Takes the path without a download, since the files count as installed, and drops the reports
    // made on the way. A failed ASSERT_EQ leaves this helper but not the test that called it.
    void makeReady() {
        backend->setInstalled(true);
        parakeet->ensure();
        tasks.runUntilIdle();
        ASSERT_EQ(parakeet->state(), State::ready());
        takeReported();
    }

    testsupport::ParlixHome home;
    std::shared_ptr<testsupport::FakeParakeetBackend> backend = std::make_shared<testsupport::FakeParakeetBackend>();
    std::shared_ptr<testsupport::ObservedClock> clock = std::make_shared<testsupport::ObservedClock>();
    platform::dispatch::ManualClock tasksClock;
    platform::dispatch::ManualQueue tasks{tasksClock};
    testsupport::SharedLog log;
    std::mutex reportedMutex;
    std::vector<State> reported;
    std::unique_ptr<Parakeet> parakeet;
};

} // namespace

// Covers the rules that need no backend. The phrase goes into logs and failure messages and
// carries the reason of a failure; the menu label leaves the reason out and is the same for
// installed and ready.
TEST(ParakeetRules, PhrasesLabelsPaddingAndFolder) {
    testsupport::ParlixHome home;
    struct Row {
        State state;
        std::string phrase;
        std::string label;
    };
    for (const auto& row :
         std::vector<Row>{{State::downloading(42), "качается, 42%", "Parakeet — downloading, 42%"},
                          {State::failed("нет сети"), "не поднялся: нет сети", "Parakeet — failed to load"},
                          {State::missing(), "модели не скачаны", "Parakeet — download ~600 MB"},
                          {State::installed(), "на диске, не поднят", "Parakeet — more accurate, on the Neural Engine"},
                          {State::loading(), "поднимается", "Parakeet — loading"},
                          {State::ready(), "готов", "Parakeet — more accurate, on the Neural Engine"}}) {
        EXPECT_EQ(Parakeet::describe(row.state), row.phrase);
        EXPECT_EQ(Parakeet::menuLabel(row.state, home.i18n), row.label) << row.state;
    }
    // The percentage and the reason count in equality; the comparisons of reported states
    // elsewhere depend on that.
    EXPECT_NE(State::downloading(1), State::downloading(2));
    EXPECT_NE(State::failed("a"), State::failed("b"));

    // Silence fills a recording up to 16000 samples, one second at 16 kHz, but is at least 4800
    // samples. For 3200 samples that is 16000 - 3200 = 12800. At 11200 both rules give 4800, and
    // from 11201 on the minimum holds, also for recordings longer than a second, where the
    // difference would be negative.
    for (const auto& [samples, zeros] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 16000}, {3200, 12800}, {11200, 4800}, {11201, 4800}, {16000, 4800}, {100000, 4800}}) {
        EXPECT_EQ(Parakeet::leadingSilence(samples), zeros) << samples;
    }
    EXPECT_EQ(Parakeet::defaultModelsFolder(), parlix::StorageIdentity::root() / "models-asr/parakeet-ultra");
}

TEST_F(ParakeetTest, EnsureDownloadsThenLoadsAndReportsEachStateOnce) {
    EXPECT_EQ(parakeet->state(), State::missing());
    backend->setProgress({0.0, 0.07, 0.501, 0.509, 0.999, 1.0, 7.0, -1.0});
    parakeet->ensure();
    parakeet->ensure();
    EXPECT_EQ(tasks.runUntilIdle(), 1u) << "the second ensure() found the download running";
    EXPECT_EQ(backend->downloadCount(), 1);
    EXPECT_EQ(takeReported(), (std::vector<State>{State::downloading(0), State::downloading(7), State::downloading(50),
                                                  State::downloading(99), State::downloading(100),
                                                  State::downloading(0), State::loading(), State::ready()}));
    const auto folder = parlix::StorageIdentity::root() / "models-asr/parakeet-ultra";
    EXPECT_TRUE(std::filesystem::is_directory(folder.parent_path()));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"parakeet: скачиваю модели в " + folder.string(),
                                                     "parakeet: модели скачаны", "parakeet: модели подняты за 0.0 с"}));

    parakeet->ensure();
    EXPECT_EQ(tasks.runUntilIdle(), 0u) << "ready: nothing to do";
}

// The waits double: 60, 120, then 240 s. Each is probed one second early and then on time, so 59 +
// 1 brings the second download, 119 + 1 the third and 239 + 1 the fourth. The queue makes these
// attempts by itself, with no further ensure().
TEST_F(ParakeetTest, AFailedDownloadWaitsLongerEachTimeBeforeItIsTriedAgain) {
    backend->setDownloadError("Could not connect to the server.");
    parakeet->ensure();
    tasks.runUntilIdle();
    EXPECT_EQ(parakeet->state(), State::failed("Could not connect to the server."));
    EXPECT_TRUE(log.contains("parakeet: скачать не вышло — попробую снова через 60 с"));
    EXPECT_EQ(parakeet->loadFailure(), std::nullopt) << "a download may work the next time";
    takeReported();

    // Every dictation asks again meanwhile; none fetches, none reports "0 %".
    for (int ask = 0; ask < 3; ++ask)
        parakeet->ensure();
    // The clock has not moved, so the planned attempt is not yet due and the asks above must have
    // queued nothing of their own.
    tasks.runUntilIdle();
    EXPECT_EQ(backend->downloadCount(), 1);
    EXPECT_TRUE(takeReported().empty());

    struct Wait {
        double seconds;
        int downloads; // after the wait
    };
    for (const auto& wait : {Wait{59, 1}, Wait{1, 2}, Wait{119, 2}, Wait{1, 3}, Wait{239, 3}}) {
        tasksClock.advance(wait.seconds);
        tasks.runUntilIdle();
        EXPECT_EQ(backend->downloadCount(), wait.downloads) << "after " << wait.seconds << " s more";
    }
    EXPECT_TRUE(log.contains("parakeet: скачать не вышло — попробую снова через 240 с"));

    backend->setDownloadError(std::nullopt);
    tasksClock.advance(1);
    tasks.runUntilIdle();
    EXPECT_EQ(parakeet->state(), State::ready());
    EXPECT_EQ(backend->downloadCount(), 4);
    EXPECT_EQ(backend->loadRepairs(), std::vector{parlix::ParakeetBackend::Repair::none})
        << "files fetched moments ago are loaded once, without a second fetch";
}

// After retry() the second failure waits 60 s again instead of 120. The 60 s line is in the log
// from the first failure already, so it is the absent 120 s line that proves the fresh start.
// unload() drops the planned attempt, and 7200 s is far beyond any wait seen here.
TEST_F(ParakeetTest, TheWaitOfAFailedDownloadIsCutByRetryAndEndedByUnload) {
    backend->setDownloadError("нет сети");
    parakeet->ensure();
    tasks.runUntilIdle();
    parakeet->retry();
    tasks.runUntilIdle();
    EXPECT_EQ(backend->downloadCount(), 2) << "the user's retry does not wait";
    EXPECT_TRUE(log.contains("parakeet: скачать не вышло — попробую снова через 60 с"));
    EXPECT_FALSE(log.contains("parakeet: скачать не вышло — попробую снова через 120 с")) << "retry starts afresh";

    parakeet->unload();
    EXPECT_EQ(parakeet->state(), State::missing());
    tasksClock.advance(7200);
    tasks.runUntilIdle();
    EXPECT_EQ(backend->downloadCount(), 2) << "a released Parakeet is not fetched behind the user's back";
}

// Unlike a failed download, a failed load is not repeated by time, by ensure() or by a new
// adapter, because the failure is also noted on disk. Only the first line of the detail becomes
// the reason, with the path cut to its last part, while the log keeps the full text.
TEST_F(ParakeetTest, AFailedLoadWaitsForRetryAcrossStartsAndShowsOneLineOfReason) {
    const std::string folder = "/home/someone/.local/share/parlix/models-asr/parakeet-ultra/Encoder.mlmodelc";
    std::string detail = "Failed to load encoder model at " + folder + ": weights too short";
    for (int line = 0; line < 9; ++line)
        detail += "\n  underlying: step " + std::to_string(line) + " in " + folder + "/model.mil";
    backend->setLoadError(detail);
    parakeet->ensure();
    tasks.runUntilIdle();
    const std::string reason = "Failed to load encoder model at Encoder.mlmodelc: weights too short";
    EXPECT_EQ(parakeet->state(), State::failed(reason));
    EXPECT_EQ(parakeet->loadFailure(), reason) << "the settings row's reason";
    EXPECT_TRUE(log.contains("parakeet: не поднялся — " + parlix::loggable(detail))) << "the log keeps it all";
    EXPECT_EQ(backend->downloadCount(), 1);
    EXPECT_EQ(backend->loadCount(), 1);

    // Neither this run nor the next start loads (and so fetches) again by itself.
    backend->setLoadError(std::nullopt);
    // The load would succeed from here on, so an unwanted attempt would show up as ready. Clearing
    // the reports lets the later check cover both adapters.
    takeReported();
    parakeet->ensure();
    parakeet->unload();
    tasksClock.advance(7200);
    EXPECT_EQ(tasks.runUntilIdle(), 0u);
    EXPECT_EQ(parakeet->state(), State::failed(reason)) << "unload keeps the failure shown";
    parakeet = makeParakeet();
    EXPECT_EQ(parakeet->state(), State::failed(reason));
    parakeet->ensure();
    EXPECT_EQ(tasks.runUntilIdle(), 0u);
    EXPECT_EQ(backend->loadCount(), 1);
    EXPECT_TRUE(takeReported().empty());
    EXPECT_TRUE(log.contains("parakeet: не поднялся (" + reason + ") — заново не качаю, повтор из настроек"));

    parakeet->retry();
    tasks.runUntilIdle();
    EXPECT_EQ(backend->downloadCount(), 1) << "the files are present: no download";
    // The first load followed a download in the same run, so repair was not allowed; the second
    // used files that were already there.
    EXPECT_EQ(backend->loadRepairs(),
              (std::vector{parlix::ParakeetBackend::Repair::none, parlix::ParakeetBackend::Repair::allowed}))
        << "files of an earlier start may be repaired";
    EXPECT_EQ(takeReported(), (std::vector<State>{State::loading(), State::ready()}));
    EXPECT_TRUE(log.contains("parakeet: пробую поднять снова"));
    EXPECT_FALSE(std::filesystem::exists(Parakeet::loadFailureNote(parakeet->modelsFolder())));
    EXPECT_EQ(makeParakeet()->state(), State::installed()) << "a retried load is forgotten on disk too";
}

// Leading space goes, and so does everything after the first line. A path shrinks to its last part
// even with a slash at its end, but a lone "/" and the slash inside "3/4" stay. The limit is 160
// characters with the ellipsis included: 200 x's become 159 and "…".
TEST(ParakeetRules, AShortReasonIsOneLineWithoutFolders) {
    struct Row {
        std::string description;
        std::string reason;
    };
    const std::string longLine(200, 'x');
    for (const auto& row : std::vector<Row>{
             {"Could not connect to the server.", "Could not connect to the server."},
             {"  first\nsecond\nthird", "first"},
             {"no file /var/lib/a/b.bin here", "no file b.bin here"},
             {"(/tmp/x/y/) and \"/a/b\", root /", "(y) and \"b\", root /"},
             {"ratio 3/4 stays", "ratio 3/4 stays"},
             {longLine, std::string(159, 'x') + "…"},
         }) {
        EXPECT_EQ(Parakeet::shortReason(row.description), row.reason) << row.description;
    }
}

// Before the queue runs, transcribe() fails at once with the phrase of the current state. After
// that the backend must receive the silence followed directly by the recording; the samples are
// 0.5 so that they can't be mistaken for padding. A code without a matching hint, such as "he" or
// "", is passed on as no language.
TEST_F(ParakeetTest, TranscribePadsTheRecordingPassesTheHintAndTrims) {
    parakeet->ensure();
    EXPECT_EQ(parakeet->state(), State::downloading(0));
    EXPECT_EQ(parakeetFailureOf([&] { parakeet->transcribe(std::vector<float>(100, 0.5f), "en"); }),
              "parakeet: качается, 0%");
    tasks.runUntilIdle();

    struct Row {
        std::size_t samples;
        std::optional<std::string> language;
        std::optional<norvox::Language> hint;
    };
    for (const auto& row : std::vector<Row>{{3200, "en", norvox::Language::english},
                                            {11200, "he", std::nullopt},
                                            {11201, "", std::nullopt},
                                            {20000, std::nullopt, std::nullopt}}) {
        EXPECT_EQ(parakeet->transcribe(std::vector<float>(row.samples, 0.5f), row.language), "распознано");
        const auto call = backend->transcriptions().back();
        const auto zeros = Parakeet::leadingSilence(row.samples);
        ASSERT_EQ(call.samples.size(), zeros + row.samples);
        EXPECT_EQ(std::count(call.samples.begin(), call.samples.begin() + static_cast<long>(zeros), 0.0f),
                  static_cast<long>(zeros));
        EXPECT_EQ(call.samples[zeros], 0.5f);
        EXPECT_EQ(call.language, row.hint) << row.language.value_or("(none)");
    }

    backend->setTranscribeError("decoder exploded");
    EXPECT_EQ(parakeetFailureOf([&] { parakeet->transcribe(std::vector<float>(100, 0.5f), {}); }),
              "parakeet: decoder exploded");
}

// The first call hangs inside the backend and the second waits behind it. Both have empty
// recordings, for which the limit is 240 s.
TEST_F(ParakeetTest, ARecognitionThatDoesNotAnswerTimesOutWithoutWedgingTheAdapter) {
    makeReady();
    backend->holdTranscriptions();
    BackgroundCall<std::string> hung([&] { return parakeetFailureOf([&] { parakeet->transcribe({}, {}); }); });
    ASSERT_TRUE(backend->waitUntilHeld(1));
    BackgroundCall<std::string> behind([&] { return parakeetFailureOf([&] { parakeet->transcribe({}, {}); }); });
    // The second call must have started its own time before the clock jumps. If it started
    // afterwards, its limit would lie another 240 s ahead and it would go on waiting.
    ASSERT_TRUE(clock->awaitReadsBy(behind.id(), 2));
    clock->advance(240);
    EXPECT_EQ(hung.get(), "parakeet: модель не ответила за 240 с");
    EXPECT_EQ(behind.get(), "parakeet: модель не ответила за 240 с") << "it gives up at once behind the hung one";
    EXPECT_TRUE(log.contains("parakeet: модель не ответила за 240 с"));

    backend->releaseTranscriptions();
    EXPECT_EQ(backend->transcriptions().size(), 1u) << "the recording that gave up is never recognised";
    EXPECT_EQ(parakeet->state(), State::ready()) << "no wedged state: the recognizer stays in use";
}

// At 2 s per second of audio, 200 s gives 400 s, more than the 240 s an empty recording gets. The
// clock goes to 399 s first, where the call must still be waiting, and the last second ends it.
TEST_F(ParakeetTest, TheLimitGrowsWithTheRecording) {
    makeReady();
    backend->holdTranscriptions();
    const std::vector<float> recording(16000 * 200, 0.5f); // 200 s at 2 s per second of audio: 400 s
    BackgroundCall<std::string> call([&] { return parakeetFailureOf([&] { parakeet->transcribe(recording, {}); }); });
    ASSERT_TRUE(backend->waitUntilHeld(1));
    ASSERT_TRUE(clock->advanceSeenBy(399, call.id()));
    clock->advance(1);
    EXPECT_EQ(call.get(), "parakeet: модель не ответила за 400 с");
    // Lets the held recognition finish before the fixture is destroyed.
    backend->releaseTranscriptions();
}

// The state changes within unload(), but the backend's cleanup is queued, so its count is checked
// after the queue has run.
TEST_F(ParakeetTest, UnloadReleasesTheRecognizerAndReportsOnlyAChange) {
    parakeet->unload();
    EXPECT_TRUE(takeReported().empty()) << "missing stays missing";
    makeReady();
    parakeet->unload();
    EXPECT_EQ(takeReported(), std::vector<State>{State::installed()});
    EXPECT_TRUE(log.contains("parakeet: модели отпущены"));
    EXPECT_EQ(parakeetFailureOf([&] { parakeet->transcribe({}, {}); }), "parakeet: на диске, не поднят");
    tasks.runUntilIdle();
    EXPECT_EQ(backend->cleanupCount(), 1);

    EXPECT_EQ(makeParakeet()->state(), State::installed()) << "a new adapter starts from the disk";
}

// The load is queued but not begun when unload() comes. The state falls back to installed, yet the
// queued task still runs, reports loading a second time and ends in ready. This differs from the
// planned attempt after a failed download, which unload() does cancel.
TEST_F(ParakeetTest, AnUnloadDuringPreparationDoesNotStopIt) {
    backend->setInstalled(true);
    parakeet->ensure();
    parakeet->unload();
    EXPECT_EQ(takeReported(), (std::vector<State>{State::loading(), State::installed()}));
    tasks.runUntilIdle();
    EXPECT_EQ(takeReported(), (std::vector<State>{State::loading(), State::ready()}));
    EXPECT_EQ(parakeet->transcribe({}, {}), "распознано");
}
