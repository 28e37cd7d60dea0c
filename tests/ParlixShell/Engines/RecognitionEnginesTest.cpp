#include "ParlixShell/Engines/RecognitionEngines.hpp"

#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Files.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/whisper/FakeWhisperEngine.hpp"
#include "tests/ParlixShell/FakeParakeetBackend.hpp"
#include "tests/ParlixShell/FakeRecognizerReports.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"
#include "tests/ParlixShell/SharedLog.hpp"
#include "tests/ParlixShell/WhisperHub.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using parlix::Parakeet;
using parlix::RecognitionEngines;
using parlix::Transcriber;
using State = parlix::ParakeetState;

namespace {

// The engines over a scripted Parakeet backend and a fake whisper engine, with the background
// tasks and the main queue run by hand.
class RecognitionEnginesTest : public ::testing::Test {
protected:
    // The shipped model is written before the engines exist, so a test that wants it missing has
    // to remove it. Parakeet gets the same task queue as the whisper fetches, so one
    // `tasks.runUntilIdle()` finishes both kinds of work.
    RecognitionEnginesTest() {
        platform::files::createDirectories(shipped.parent_path());
        platform::files::writeAtomically(shipped, std::string_view("model"));
        whisper->setScript({{" from whisper"}});
        Parakeet::Dependencies p;
        p.backend = backend;
        p.tasks = &tasks;
        parakeet = std::make_shared<Parakeet>(std::move(p));
        engines = RecognitionEngines::create(dependencies());
        engines->connect(&reports);
    }

    // What the program gives the engines at every start.
    RecognitionEngines::Dependencies dependencies() {
        RecognitionEngines::Dependencies d{.settings = home.settings,
                                           .i18n = home.i18n,
                                           .parakeet = parakeet,
                                           .firstModel = shipped,
                                           .mainQueue = &main,
                                           .translator = nullptr,
                                           .log = log.sink(),
                                           .fetchQueue = &tasks};
        d.whisper.engine = whisper;
        // The bundle has no resource folder and its own folder does not exist, so a whisper model
        // can come only from `firstModel` or the models directory.
        d.whisper.bundle = parlix::AppBundle{home.path() / "nowhere", std::nullopt};
        return d;
    }

    // Declaration order matters here: `shipped` is built from `home`, both queues take `clock`,
    // and `flashes` refers into `reports`. Moving a member above the one it uses would initialise
    // it from an object that does not exist yet.
    testsupport::ParlixHome home;
    std::filesystem::path shipped = home.path() / "Resources" / "ggml-small-q5_1.bin";
    std::shared_ptr<testsupport::FakeParakeetBackend> backend = std::make_shared<testsupport::FakeParakeetBackend>();
    std::shared_ptr<platform::whisper::FakeWhisperEngine> whisper =
        std::make_shared<platform::whisper::FakeWhisperEngine>();
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue tasks{clock};
    platform::dispatch::ManualQueue main{clock};
    testsupport::SharedLog log;
    std::shared_ptr<Parakeet> parakeet;
    std::shared_ptr<RecognitionEngines> engines;
    testsupport::FakeRecognizerReports reports;
    // An alias and not a copy, so `flashes.clear()` empties the recorder itself and the next check
    // sees just the later hints.
    std::vector<std::pair<std::string, double>>& flashes = reports.hints;
    // The hint texts in the order they were shown, without the number that comes with each.
    std::vector<std::string> texts() const {
        std::vector<std::string> shown;
        for (const auto& flash : flashes)
            shown.push_back(flash.first);
        return shown;
    }
};

} // namespace

// The fixture has already connected the same reports, so the exact list below also shows that
// connecting twice does not double a hint. Progress is shown in steps of ten: 0.07 still counts as
// 0%, 0.1 gives 10%, 0.13 stays within that step and adds nothing, and 0.2 gives 20%.
TEST_F(RecognitionEnginesTest, ParakeetReportsBecomeHintsOnTheMainQueue) {
    engines->connect(&reports);
    backend->setProgress({0.07, 0.1, 0.13, 0.2});
    engines->ensureParakeet();
    tasks.runUntilIdle();
    EXPECT_TRUE(flashes.empty()) << "nothing touches the island off the main queue";
    EXPECT_TRUE(log.contains("parakeet: модели скачаны")) << "the adapter logs through the engines' log";
    main.runUntilIdle();
    std::vector<std::string> texts;
    for (const auto& flash : flashes)
        texts.push_back(flash.first);
    EXPECT_EQ(texts, (std::vector<std::string>{"Parakeet: 0% downloaded — Whisper transcribes meanwhile",
                                               "Parakeet: 10% downloaded — Whisper transcribes meanwhile",
                                               "Parakeet: 20% downloaded — Whisper transcribes meanwhile",
                                               "Parakeet is ready — it transcribes from now on"}));

    // Unloading puts one more report on the main queue, and the engines are dropped before it
    // runs. The count of 1 proves that the report was really waiting, so the empty list means it
    // found no engines and not that nothing was sent.
    parakeet->unload();
    engines.reset();
    flashes.clear();
    EXPECT_EQ(main.runUntilIdle(), 1u);
    EXPECT_TRUE(flashes.empty()) << "a report after the engines went away does nothing";
}

TEST_F(RecognitionEnginesTest, AFailedParakeetLoadIsNotFetchedAgainUntilTheUserChoosesIt) {
    engines->connect(&reports);
    // With the models installed, `ensureParakeet` goes straight to loading, so the failure comes
    // from the load and the download count stays at 0.
    backend->setInstalled(true);
    backend->setLoadError("битая модель");
    engines->ensureParakeet();
    tasks.runUntilIdle();
    main.runUntilIdle();
    ASSERT_EQ(parakeet->state(), State::failed("битая модель"));

    // Two dictations go to whisper and start nothing in the background.
    backend->setLoadError(std::nullopt);
    // The load error is already cleared, so a retry would succeed and raise the load count to 2.
    // The count of 1 and the idle task queue show that dictation alone does not retry after a
    // failure. The samples are one second of sound at 16 kHz.
    for (int dictation = 0; dictation < 2; ++dictation)
        EXPECT_EQ(engines->recognise(std::vector<float>(16000, 0.5f), {}), "from whisper");
    EXPECT_EQ(tasks.runUntilIdle(), 0u);
    EXPECT_EQ(backend->loadCount(), 1);
    EXPECT_EQ(backend->downloadCount(), 0);
    main.runUntilIdle();
    EXPECT_EQ(texts(), std::vector<std::string>{"Parakeet failed: битая модель"}) << "shown once";

    // Choosing Parakeet by hand lifts the block left by the failure: the second load is queued
    // here and succeeds once the tasks run.
    engines->useModel("parakeet");
    tasks.runUntilIdle();
    EXPECT_EQ(parakeet->state(), State::ready());
    EXPECT_EQ(backend->loadCount(), 2);
}

TEST_F(RecognitionEnginesTest, AModelChoiceReplacesTheWhisperTranscriber) {
    const auto first = engines->transcriber();
    // Writing the setting alone changes nothing for a transcriber that was already made. The
    // switch happens in `useModel`, which is why the shipped file is still the one loaded below.
    home.settings.set("model", "ggml-base-q5_1.bin");
    EXPECT_EQ(first, engines->transcriber()) << "made once";
    EXPECT_EQ(engines->recognise(std::vector<float>(16000, 0.5f), {}), "from whisper");
    EXPECT_EQ(whisper->loadedPaths(), std::vector<std::string>{shipped.string()}) << "the shipped file, by its path";
    EXPECT_TRUE(log.contains("модель поднята за 0.0 с — ggml-small-q5_1.bin"))
        << "the first transcriber's load is logged as every other's";

    // Parakeet is brought to ready first, so that the `installed` state after the choice of a
    // whisper model shows a real release: the files stay on disk and the loaded models go.
    backend->setInstalled(true);
    parakeet->ensure();
    tasks.runUntilIdle();
    engines->useModel("ggml-base-q5_1.bin");
    EXPECT_EQ(parakeet->state(), State::installed()) << "the Parakeet models are released";
    // The test still holds the old transcriber, so its model must have been unloaded explicitly.
    // Merely dropping the engines' pointer would have left it in memory.
    EXPECT_FALSE(first->isLoaded());
    EXPECT_EQ(engines->transcriber()->modelName(), "ggml-base-q5_1.bin");

    engines->useModel("../../x");
    EXPECT_EQ(engines->transcriber()->modelName(), Transcriber::defaultModelName);
    EXPECT_TRUE(log.contains("модель «../../x» не из списка — беру ggml-small-q5_1.bin"));

    // The state is `loading` at once, while the load itself still waits in the queue. The last
    // drain finishes it before the fixture goes away.
    engines->useModel("parakeet");
    EXPECT_EQ(parakeet->state(), State::loading());
    tasks.runUntilIdle();
}

TEST_F(RecognitionEnginesTest, TheFirstTranscriberIsTheWhisperModelTheSettingsNameFromARunBefore) {
    const auto chosen = Transcriber::modelsDirectory() / "ggml-tiny-q5_1.bin";
    platform::files::createDirectories(chosen.parent_path());
    platform::files::writeAtomically(chosen, std::string_view("model"));
    struct Case {
        const char* model;
        std::string used;
    };
    // The whole setting has to match an offered name. The second case ends in a listed file name
    // that is even installed, yet its leading path makes it fall back to the shipped file, as the
    // unlisted name does.
    for (const Case& c :
         {Case{"ggml-tiny-q5_1.bin", chosen.string()}, Case{"../../ggml-tiny-q5_1.bin", shipped.string()},
          Case{"ggml-unlisted.bin", shipped.string()}}) {
        home.settings.set("model", c.model);
        // New engines stand for a restart, since the setting is looked at when the first
        // transcriber is made. The fake engine is shared by the rounds and its list of paths
        // grows, so the check takes the last entry.
        auto restarted = RecognitionEngines::create(dependencies());
        whisper->setScript({{" from whisper"}});
        EXPECT_EQ(restarted->recognise(std::vector<float>(16000, 0.5f), {}), "from whisper") << c.model;
        ASSERT_FALSE(whisper->loadedPaths().empty()) << c.model;
        EXPECT_EQ(whisper->loadedPaths().back(), c.used) << c.model;
        restarted->unloadTranscriber();
    }
}

// Both unloads must be harmless when nothing was ever used: the load count stays 0, and Parakeet,
// which was never fetched, remains `missing`.
TEST_F(RecognitionEnginesTest, UnloadingAtQuitMakesTheTranscriberWithoutLoadingIt) {
    engines->unloadTranscriber();
    engines->unloadParakeet();
    EXPECT_EQ(whisper->loadCount(), 0);
    EXPECT_FALSE(engines->transcriber()->isLoaded());
    EXPECT_EQ(parakeet->state(), State::missing());
}

TEST_F(RecognitionEnginesTest, AMissingWhisperModelIsFetchedWithItsProgressOrNamedWithWhereToPutIt) {
    std::filesystem::remove(shipped);
    testsupport::WhisperHub repository{home.path() / "hub"};
    const auto fetched = Transcriber::modelsDirectory() / "ggml-small-q5_1.bin";
    // The notice follows the address of the current hub, so going offline below changes the
    // expected text in its address part alone.
    const std::string notice = "ggml-small-q5_1.bin is missing: put it in " + fetched.parent_path().string() +
                               " (get it from " + repository.hub.baseUrl() +
                               "/ggerganov/whisper.cpp/resolve/main/ggml-small-q5_1.bin)";
    EXPECT_EQ(engines->missingModelNotice(), notice);

    // Offline: one hint and one log line name the file, where it goes and where it comes from.
    repository.offline();
    engines->ensureWhisperModel();
    // The second request comes while the first still waits in the queue and must join it. A second
    // fetch would fail as well and show the notice twice.
    engines->ensureWhisperModel();
    tasks.runUntilIdle();
    main.runUntilIdle();
    const std::string offlineNotice = "ggml-small-q5_1.bin is missing: put it in " + fetched.parent_path().string() +
                                      " (get it from http://127.0.0.1:1/ggerganov/whisper.cpp/resolve/main/"
                                      "ggml-small-q5_1.bin)";
    EXPECT_EQ(texts(), std::vector<std::string>{offlineNotice}) << "one fetch, one notice";
    EXPECT_EQ(reports.arrivals, 0);
    EXPECT_TRUE(log.contains("нет файла ggml-small-q5_1.bin: положи его в " + fetched.parent_path().string() +
                             " (скачать: http://127.0.0.1:1/ggerganov/whisper.cpp/resolve/main/ggml-small-q5_1.bin)"));

    // Online: the next start fetches it with its progress, and the transcriber opens it.
    testsupport::WhisperHub online{home.path() / "online"};
    online.add("ggml-small-q5_1.bin", std::string(std::size_t{64} * 1024, 'm'));
    flashes.clear();
    // A failed fetch does not block a later one. Asking again queues a new download, and until the
    // tasks run the cause of failure says that the file is still on its way, not that it is
    // missing.
    engines->ensureWhisperModel();
    EXPECT_EQ(engines->failureCause(),
              "ggml-small-q5_1.bin is still downloading — this dictation is kept and goes to the history once it is in "
              "place")
        << "a dictation during the fetch waits for it";
    tasks.runUntilIdle();
    main.runUntilIdle();
    EXPECT_EQ(reports.arrivals, 1) << "the drafts that waited can be recognised now";
    ASSERT_FALSE(flashes.empty());
    EXPECT_EQ(texts().front(), "Whisper model ggml-small-q5_1.bin: 0% downloaded");
    EXPECT_EQ(texts().back(), "Whisper model ggml-small-q5_1.bin is in place — dictation works");
    EXPECT_EQ(engines->missingModelNotice(), std::nullopt);
    EXPECT_EQ(engines->recognise(std::vector<float>(16000, 0.5f), {.language = "en"}), "from whisper");
    EXPECT_EQ(whisper->loadedPaths(), std::vector<std::string>{fetched.string()});

    // Without this drain the Parakeet work would be counted by the next `runUntilIdle`, and the 0
    // below would say nothing about the whisper fetch.
    tasks.runUntilIdle(); // the Parakeet preparation the fallback started
    engines->ensureWhisperModel();
    EXPECT_EQ(tasks.runUntilIdle(), 0u) << "a model on disk is not fetched again";
}

TEST_F(RecognitionEnginesTest, AParakeetFailureIsShownOnceForTheSameReason) {
    // The states are handed over directly, so no queue has to run. Five states give four hints:
    // the second "offline" repeats the last reason and is dropped, a new reason is shown, and
    // `ready` clears the memory, so the same "offline" is shown again after it.
    for (const auto& state : {State::failed("offline"), State::failed("offline"), State::failed("disk full"),
                              State::ready(), State::failed("offline")})
        engines->parakeetChanged(state);
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"Parakeet failed: offline", "Parakeet failed: disk full",
                                        "Parakeet is ready — it transcribes from now on", "Parakeet failed: offline"}));
    EXPECT_EQ(reports.arrivals, 1) << "a ready Parakeet is a model that arrived";
}

TEST_F(RecognitionEnginesTest, OfflineAtFirstStartTheMissingWhisperFileLeadsWhateverFailsFirst) {
    std::filesystem::remove(shipped);
    testsupport::WhisperHub repository{home.path() / "hub"};
    repository.offline();
    const std::string parakeetFailure = "Parakeet failed: Could not connect to the server.";
    for (const bool whisperFirst : {true, false}) {
        SCOPED_TRACE(whisperFirst ? "the whisper fetch fails first" : "Parakeet fails first");
        // Failures already shown are remembered, so each round needs a fresh Parakeet and fresh
        // engines. Parakeet is replaced first because `dependencies()` passes on the current
        // member.
        parakeet = std::make_shared<Parakeet>(Parakeet::Dependencies{.backend = backend, .tasks = &tasks});
        engines = RecognitionEngines::create(dependencies());
        engines->connect(&reports);
        flashes.clear();
        backend->setDownloadError("Could not connect to the server.");
        // As the island starts them; the task queue runs the two in the order they were asked.
        if (whisperFirst) engines->ensureWhisperModel();
        engines->ensureParakeet();
        if (!whisperFirst) engines->ensureWhisperModel();
        tasks.runUntilIdle();
        main.runUntilIdle();

        const auto notice = engines->missingModelNotice();
        ASSERT_TRUE(notice);
        ASSERT_FALSE(flashes.empty());
        EXPECT_EQ(flashes.back().first, *notice + " " + parakeetFailure) << "the notice comes first, in one hint";
        EXPECT_EQ(flashes.back().second, 12);
        // Hints before the first notice may be Parakeet's own, as when it fails first. From the
        // notice onwards each hint has to start with it, so a later Parakeet failure is appended
        // and does not push out the text that says where the file goes.
        const auto first = std::ranges::find_if(flashes, [&](const auto& f) { return f.first.starts_with(*notice); });
        EXPECT_TRUE(std::all_of(first, flashes.end(), [&](const auto& f) { return f.first.starts_with(*notice); }))
            << "no Parakeet hint replaces the notice once it is shown";
    }
}
