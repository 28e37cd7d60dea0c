/*
 * Checks how a transcriber picks its model file, loads it on the first recording, recognises with
 * fixed parameters and lets the model go again. A fake engine records what it is asked and can
 * hold a recognition midway, while a clock moved by hand makes the time limits pass without
 * waiting. Tests of hanging and unloading keep to one order: load, hold, start the call in the
 * background, wait until it blocks, then act. Model files here are mostly dummies under a
 * temporary home. The last test runs the real runtime on a tiny generated model and compares the
 * two results.
 */
#include "ParlixShell/Engines/Transcriber.hpp"

#include "ParlixShell/Flow/SettingsChoices.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Unicode.hpp"
#include "platform/whisper/FakeWhisperEngine.hpp"
#include "platform/whisper/RuntimeWhisperEngine.hpp"
#include "tests/ParlixShell/BackgroundCall.hpp"
#include "tests/ParlixShell/ObservedClock.hpp"
#include "tests/ParlixShell/SharedLog.hpp"
#include "tests/ParlixShell/SteadySound.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TinyWhisperModel.hpp"

#include <gtest/gtest.h>

#include <random>

using parlix::AppBundle;
using parlix::Transcriber;
using parlix::TranscriberFailure;
using platform::whisper::FakeWhisperEngine;
using Operation = FakeWhisperEngine::Operation;
using testsupport::BackgroundCall;
using testsupport::steadySound;

namespace {

// The description of what `call` throws, or "no failure".
template <class Call> std::string transcriberFailureOf(Call&& call) {
    return testsupport::failureOf<TranscriberFailure>(std::forward<Call>(call));
}

class TranscriberTest : public ::testing::Test {
protected:
    // Six processors give four threads, which the parameter checks below rely on. The bundle has
    // no resource folder, so a model is looked for in the models directory and beside the bundle.
    // Engine, clock and limits are the fixture's, so a test can steer a transcriber after making
    // it.
    Transcriber::Dependencies dependencies() {
        Transcriber::Dependencies d;
        d.engine = engine;
        d.clock = clock;
        d.bundle = AppBundle{bundleRoot.path() / "Parlix", std::nullopt};
        d.activeProcessors = 6;
        d.limits = limits;
        return d;
    }
    std::shared_ptr<Transcriber> make(const std::string& name = Transcriber::defaultModelName) {
        return Transcriber::withModelName(name, log.sink(), dependencies());
    }
    // The content is a dummy, enough for the file search and for the fake engine, which decides by
    // its own switches whether a load succeeds. The real runtime needs a real model.
    static std::filesystem::path install(const std::filesystem::path& path) {
        platform::files::createDirectories(path.parent_path());
        platform::files::writeAtomically(path, std::string_view("model"));
        return path;
    }
    static std::filesystem::path installModel(const std::string& name = Transcriber::defaultModelName) {
        return install(Transcriber::modelsDirectory() / name);
    }

    // The models directory lies under this temporary home, so tests neither see nor change the
    // models of the person running them.
    testsupport::TempHome home;
    testsupport::TempDir bundleRoot;
    std::shared_ptr<FakeWhisperEngine> engine = std::make_shared<FakeWhisperEngine>();
    std::shared_ptr<testsupport::ObservedClock> clock = std::make_shared<testsupport::ObservedClock>();
    Transcriber::Limits limits;
    testsupport::SharedLog log;
};

} // namespace

TEST(TranscriberRules, QuietTailAndThreads) {
    struct Tail {
        std::size_t size;
        std::optional<std::size_t> loudAt;
        std::size_t kept;
    };
    // After the last loud sample 4800 more are kept, 0.3 s at 16 kHz. Loud at index 1000 gives
    // 1000 + 1 + 4800 = 5801. At 95198 the sum is 99999, one short of the whole, and at 96000 it
    // would pass the end and is capped at 100000. A recording with no loud sample is kept whole.
    for (const auto& row : std::vector<Tail>{{100000, 1000, 5801},
                                             {100000, 96000, 100000},
                                             {100000, 95198, 99999},
                                             {100000, std::nullopt, 100000},
                                             {0, std::nullopt, 0}}) {
        std::vector<float> samples(row.size, 0.01f); // at the threshold is still quiet
        // A negative sample, so loudness has to be judged by magnitude; comparing the signed value
        // would take it for quiet.
        if (row.loudAt) samples[*row.loudAt] = -0.02f;
        EXPECT_EQ(Transcriber::keptSampleCount(samples), row.kept) << row.size << " loud at " << row.loudAt.value_or(0);
    }
    // Two processors are left free and the result is held between 1 and 8: 4 gives 2, 10 gives 8,
    // 64 is capped at 8, and 0 or 3 still gives one thread.
    for (const auto& [processors, threads] :
         std::vector<std::pair<int, int>>{{0, 1}, {3, 1}, {4, 2}, {10, 8}, {64, 8}}) {
        EXPECT_EQ(Transcriber::threadCount(processors), threads) << processors;
    }
    // The limit is four seconds for each second of sound but at least 240: 30 s would give 120 and
    // is raised to 240, while 600 s gives 2400.
    EXPECT_EQ(Transcriber::recognitionLimit({}, 16000 * 30), 240);
    EXPECT_EQ(Transcriber::recognitionLimit({}, 16000 * 600), 2400);
}

TEST_F(TranscriberTest, LoadsOnTheFirstRecordingAndRecognisesWithTheParameterTable) {
    const auto model = installModel();
    // The segments are joined as they come, with the empty one adding nothing, and just the ends
    // of the whole text are trimmed. The space inside " world." therefore survives as the gap
    // between the words.
    engine->setScript({{" Hello", "", " world. \n"}});
    auto transcriber = make();

    EXPECT_EQ(transcriber->transcribe({}, "ru", false), "");
    EXPECT_EQ(engine->loadCount(), 0) << "an empty recording loads nothing";

    struct Row {
        std::optional<std::string> language;
        bool translate;
        std::string sent;
    };
    // A language reaches the engine only if it is a known code; unset, empty and unknown values
    // become "auto". The translate flag is passed on independently of that.
    const std::vector<Row> rows{{std::nullopt, false, "auto"},
                                {"", false, "auto"},
                                {"ru", true, "ru"},
                                {"xx", false, "auto"},
                                {"../en", false, "auto"}};
    for (const auto& row : rows) {
        EXPECT_EQ(transcriber->transcribe(steadySound(), row.language, row.translate), "Hello world.");
        const auto params = engine->fullCalls().back().params;
        EXPECT_EQ(params.language, row.sent) << row.language.value_or("(none)");
        EXPECT_EQ(params.translate, row.translate);
    }
    // Five recordings and one load: the model stays in memory between them.
    EXPECT_EQ(engine->loadCount(), 1);
    EXPECT_EQ(engine->loadedPaths(), std::vector<std::string>{model.string()});
    EXPECT_TRUE(engine->lastContextParams().useGpu);
    EXPECT_TRUE(log.contains("модель поднята за 0.0 с — ggml-small-q5_1.bin"));

    const auto call = engine->fullCalls().back();
    EXPECT_EQ(call.sampleCount, 16000u);
    const auto& p = call.params;
    EXPECT_EQ(p.strategy, platform::whisper::SamplingStrategy::greedy);
    // Six processors minus the two left free.
    EXPECT_EQ(p.nThreads, 4);
    EXPECT_TRUE(p.noContext && p.noTimestamps && p.suppressBlank && p.suppressNst);
    EXPECT_FALSE(p.printSpecial || p.printProgress || p.printRealtime || p.printTimestamps || p.detectLanguage);
    EXPECT_FLOAT_EQ(p.temperatureInc, 0.2f);
    EXPECT_FLOAT_EQ(p.entropyThold, 2.4f);
    EXPECT_FLOAT_EQ(p.logprobThold, -1.0f);
    EXPECT_FLOAT_EQ(p.noSpeechThold, 0.6f);
    // Compared with the engine's own defaults and not with a fixed number, so the test holds if
    // those defaults change.
    EXPECT_EQ(p.greedyBestOf, engine->fullDefaultParams(p.strategy).greedyBestOf) << "other fields keep the defaults";
}

TEST_F(TranscriberTest, LocateSearchesTheResourcesTheModelsFolderAndBesideTheBundle) {
    const auto bundleFolder = bundleRoot.path() / "Parlix";
    const AppBundle bundle{bundleFolder, bundleFolder / "Resources"};
    const std::string name = "ggml-base-q5_1.bin";
    // Listed from the highest priority to the lowest, which the loop below depends on.
    const std::vector<std::filesystem::path> places{bundleFolder / "Resources/models" / name,
                                                    bundleFolder / "Resources" / name,
                                                    Transcriber::modelsDirectory() / name, bundleRoot.path() / name};
    // The loop starts with `first` equal to the number of places, when nothing is installed, and
    // then counts down to 0. Each step adds a file of higher priority than those already present,
    // so the newest one has to win every time.
    for (std::size_t first = places.size() + 1; first-- > 0;) {
        if (first < places.size()) install(places[first]);
        const auto found = Transcriber::locate(name, bundle);
        if (first == places.size()) {
            EXPECT_EQ(found, std::nullopt);
        } else {
            EXPECT_EQ(found, places[first]) << "with places " << first << ".. present";
        }
    }
    std::filesystem::create_directories(bundleFolder / "Resources/models/ggml-tiny-q5_1.bin");
    EXPECT_EQ(Transcriber::locate("ggml-tiny-q5_1.bin", bundle), std::nullopt) << "a folder is no model file";
    // The files in the resource folder are still on disk here. The bundle just does not name that
    // folder, so the models directory comes first.
    EXPECT_EQ(Transcriber::locate(name, AppBundle{bundleFolder, std::nullopt}), places[2])
        << "without a resource folder the resources are skipped";
    EXPECT_EQ(Transcriber::modelsDirectory(), home.dataHome() / "Parlix/models");
}

TEST_F(TranscriberTest, OnlyOfferedModelNamesAreUsed) {
    // Real files are put where two of the refused names would lead. If such a name were used as a
    // path, a file would be found and loaded, and the load count below would show it.
    install(Transcriber::modelsDirectory() / "../../x");
    install(Transcriber::modelsDirectory() / "x");
    // The match is on the whole name and its case: an offered name with a path behind it is
    // refused, and so is one in capitals.
    for (const std::string name :
         {"../../x", "x", "", "/etc/passwd", "ggml-small-q5_1.bin/../../x", "GGML-TINY-Q5_1.BIN"}) {
        auto transcriber = make(name);
        EXPECT_EQ(transcriber->modelName(), Transcriber::defaultModelName) << name;
        EXPECT_TRUE(log.contains("модель «" + name + "» не из списка — беру ggml-small-q5_1.bin"));
        // The default model is not installed, so the failure names the default file. That shows
        // the search went on with the replacement name and not with the one given.
        EXPECT_EQ(transcriberFailureOf([&] { transcriber->transcribe(steadySound(), {}, false); }),
                  "модель: модель: не нашла ggml-small-q5_1.bin ни в бандле, ни в " +
                      Transcriber::modelsDirectory().string());
    }
    EXPECT_EQ(engine->loadCount(), 0) << "no file outside the offered names was opened";
    // An offered name is kept even though its file is not installed; the file is looked for at
    // loading time, not when the transcriber is made.
    for (const auto& file : parlix::SettingsChoices::whisperModelFiles())
        EXPECT_EQ(make(file.value)->modelName(), file.value);
}

TEST_F(TranscriberTest, AnExplicitFileIsUsedWhileItExistsElseItsNameIsSearched) {
    testsupport::TempDir elsewhere;
    const auto shipped = install(elsewhere / "ggml-base-q5_1.bin");
    const auto found = installModel("ggml-base-q5_1.bin");
    // The same file name exists in both places, so the first path shows that the explicit file
    // wins over the search. The second call names a file that is gone, and only its last part is
    // used to search the models directory.
    Transcriber::withModelURL(shipped, {}, dependencies())->transcribe(steadySound(), {}, false);
    Transcriber::withModelURL(elsewhere / "gone/ggml-base-q5_1.bin", {}, dependencies())
        ->transcribe(steadySound(), {}, false);
    EXPECT_EQ(engine->loadedPaths(), (std::vector<std::string>{shipped.string(), found.string()}));
}

TEST_F(TranscriberTest, FailuresAreDescribedAndAFailedLoadIsTriedAgain) {
    auto transcriber = make();
    const auto missing = "не нашла ggml-small-q5_1.bin ни в бандле, ни в " + Transcriber::modelsDirectory().string();
    // load() gives the load failure's description, which transcribe() wraps once more.
    EXPECT_EQ(transcriberFailureOf([&] { transcriber->transcribe(steadySound(), {}, false); }),
              "модель: модель: " + missing);
    EXPECT_TRUE(log.contains("распознавание недоступно: модель: " + missing));

    // The same transcriber is used throughout. Its message changes from "not found" to "did not
    // open" once the file is there, so the search is repeated at each attempt and an earlier
    // failure is not remembered.
    const auto model = installModel();
    engine->setLoadFails(true);
    EXPECT_EQ(transcriberFailureOf([&] { transcriber->transcribe(steadySound(), {}, false); }),
              "модель: модель: модель не открылась: " + model.string());
    EXPECT_EQ(transcriber->load(), "модель: модель не открылась: " + model.string());

    engine->setLoadFails(false);
    // No segments and a return code of -3: the engine answered, but with an error. Such a failure
    // belongs to one recording, so the model stays loaded and the transcriber is not marked as
    // wedged.
    engine->setScript({{}, -3});
    auto failure = testsupport::thrown<TranscriberFailure>([&] { transcriber->transcribe(steadySound(), {}, false); });
    ASSERT_TRUE(failure) << "no failure";
    EXPECT_EQ(failure->failureCase(), TranscriberFailure::Case::run);
    EXPECT_STREQ(failure->what(), "распознавание вернуло -3");
    EXPECT_TRUE(transcriber->isLoaded());
    EXPECT_FALSE(transcriber->isWedged());
}

TEST_F(TranscriberTest, UnloadFreesTheContextAndTheNextRecordingLoadsAgain) {
    installModel();
    engine->setScript({{"text"}});
    auto transcriber = make();
    transcriber->unload();
    EXPECT_FALSE(log.contains("модель отпущена")) << "nothing was loaded";

    transcriber->transcribe(steadySound(), {}, false);
    transcriber->unload();
    EXPECT_EQ(engine->liveContextCount(), 0);
    EXPECT_FALSE(transcriber->isLoaded());
    EXPECT_TRUE(log.contains("модель отпущена"));
    EXPECT_EQ(transcriber->transcribe(steadySound(), {}, false), "text");
    EXPECT_EQ(engine->loadCount(), 2);

    // The previous recording loaded the model again, so there is a live context for the destructor
    // to free.
    transcriber.reset();
    EXPECT_EQ(engine->liveContextCount(), 0) << "a transcriber that goes away frees its context";
}

TEST_F(TranscriberTest, AHungRecognitionWedgesTheTranscriberForGood) {
    installModel();
    auto transcriber = make();
    // The model is loaded beforehand, so the held recognition is the one thing that can block and
    // the time measured belongs to it.
    ASSERT_EQ(transcriber->load(), std::nullopt);
    engine->hold(Operation::full);
    BackgroundCall<std::string> hung(
        [&] { return transcriberFailureOf([&] { transcriber->transcribe(steadySound(), {}, false); }); });
    ASSERT_TRUE(engine->waitUntilBlocked(Operation::full, 10));
    BackgroundCall<std::string> behind(
        [&] { return transcriberFailureOf([&] { transcriber->transcribe(steadySound(), {}, false); }); });
    // The clock must not jump before the second call has begun to wait, or that call could take
    // the moved time as its start.
    ASSERT_TRUE(clock->awaitReadsBy(behind.id(), 2)) << "the second recording waits behind the first";

    // One second of sound has the minimum limit of 240 s. Both calls end at this jump for
    // different reasons: the first ran out of time, and the second learns that the engine it
    // waited for is stuck.
    clock->advance(240);
    EXPECT_EQ(hung.get(), "движок: расшифровка: модель не ответила за 240 с");
    EXPECT_EQ(behind.get(), "движок: движок завис на прошлом вызове — нужен перезапуск");
    EXPECT_TRUE(log.contains("расшифровка: модель не ответила за 240 с — движок помечен зависшим"));
    EXPECT_TRUE(transcriber->isWedged());

    EXPECT_EQ(transcriberFailureOf([&] { transcriber->transcribe(steadySound(), {}, false); }),
              "движок: движок завис на прошлом вызове — нужен перезапуск");
    // One call in total, so neither the recording that waited nor the one made afterwards reached
    // the engine.
    EXPECT_EQ(engine->fullCalls().size(), 1u) << "refused without touching the queue";
    // Unloading is refused because the stuck call may still be using the context. Freeing it would
    // take memory away from running code, so the context is left alive even after the transcriber
    // is gone.
    transcriber->unload();
    EXPECT_TRUE(log.contains("модель не отпускаю: владелец завис"));
    transcriber.reset();
    EXPECT_EQ(engine->liveContextCount(), 1) << "the hung call's context is never freed";
    // Lets the blocked call return, so that no thread stays stuck in the fake engine after the
    // test.
    engine->release(Operation::full);
}

TEST_F(TranscriberTest, TheRecognitionLimitGrowsWithTheRecordingAndCountsFromItsStart) {
    installModel();
    engine->setScript({{"long"}});
    auto transcriber = make();
    ASSERT_EQ(transcriber->load(), std::nullopt);
    auto recording = steadySound(16000 * 100); // 100 s at 4 s per second of audio: 400 s
    engine->hold(Operation::full);
    {
        BackgroundCall<std::string> call([&] { return transcriber->transcribe(recording, {}, false); });
        ASSERT_TRUE(engine->waitUntilBlocked(Operation::full, 10));
        // 399 is one second short of the limit of 400. Since the call must have seen the new time
        // before the engine is released, its success shows that a long recording is not cut off at
        // the 240 s minimum.
        ASSERT_TRUE(clock->advanceSeenBy(399, call.id()));
        engine->release(Operation::full);
        EXPECT_EQ(call.get(), "long") << "a healthy engine on a long recording is not wedged";
    }
    engine->hold(Operation::full);
    BackgroundCall<std::string> call(
        [&] { return transcriberFailureOf([&] { transcriber->transcribe(recording, {}, false); }); });
    ASSERT_TRUE(engine->waitUntilBlocked(Operation::full, 10));
    // The clock already stands at 399 from the first recording, so this call ends at 799. It needs
    // the full 400 s of its own, which shows that the limit counts from the start of the call and
    // not from an earlier one.
    clock->advance(400);
    EXPECT_EQ(call.get(), "движок: расшифровка: модель не ответила за 400 с");
    engine->release(Operation::full);
}

TEST_F(TranscriberTest, AnUnloadBehindARecognitionReturnsAtOnceAndTheRecognitionFreesTheContext) {
    installModel();
    engine->setScript({{"said"}});
    auto transcriber = make();
    ASSERT_EQ(transcriber->load(), std::nullopt);
    // With the engine held, the recognition is certain to be in progress when the unload arrives.
    // Without it the call could finish first and the deferred path would not be tested.
    engine->hold(Operation::full);
    BackgroundCall<std::string> recognition([&] { return transcriber->transcribe(steadySound(), {}, false); });
    ASSERT_TRUE(engine->waitUntilBlocked(Operation::full, 10));
    transcriber->unload(); // the quit's: with the gate still shut, it must not wait
    EXPECT_TRUE(log.contains("модель отпущу, как только закончится распознавание"));
    EXPECT_FALSE(transcriber->isWedged());
    EXPECT_EQ(engine->liveContextCount(), 1) << "the running recognition keeps its context";

    // The unload left a note instead of waiting. The recognition finishes, delivers its text and
    // then frees the context itself, so the result is not lost and the model does not stay in
    // memory.
    engine->release(Operation::full);
    EXPECT_EQ(recognition.get(), "said") << "the running recognition still delivers";
    EXPECT_EQ(engine->liveContextCount(), 0);
    EXPECT_FALSE(transcriber->isLoaded());
    EXPECT_EQ(transcriber->transcribe(steadySound(), {}, false), "said") << "the next recording loads again";
    EXPECT_EQ(engine->loadCount(), 2);
}

TEST_F(TranscriberTest, TheRuntimeLogGoesToTheFirstTranscriberWithASinkOnly) {
    installModel();
    auto silent = Transcriber::withModelName(Transcriber::defaultModelName, {}, dependencies());
    ASSERT_EQ(silent->load(), std::nullopt);
    EXPECT_FALSE(engine->hasLogSink()) << "a transcriber without a log wires nothing";

    testsupport::SharedLog other;
    auto first = make();
    auto second = Transcriber::withModelName(Transcriber::defaultModelName, other.sink(), dependencies());
    // Both transcribers share one engine, which has a single place for a log sink. The second one
    // must leave the sink of the first as it is.
    ASSERT_EQ(first->load(), std::nullopt);
    ASSERT_EQ(second->load(), std::nullopt);
    // Of the four messages one is passed on: the warning, trimmed and prefixed. The error is empty
    // after trimming, and the info and debug levels are dropped.
    engine->emitLog(platform::whisper::LogLevel::warning, "  low memory \n");
    engine->emitLog(platform::whisper::LogLevel::error, " \n");
    engine->emitLog(platform::whisper::LogLevel::info, "loading");
    engine->emitLog(platform::whisper::LogLevel::debug, "detail");
    std::vector<std::string> whisperLines;
    for (const auto& line : log.lines()) {
        // Searching backwards from position 0 can match just at the beginning, so this tests for a
        // prefix.
        if (line.rfind("whisper: ", 0) == 0) whisperLines.push_back(line);
    }
    EXPECT_EQ(whisperLines, std::vector<std::string>{"whisper: low memory"});
    EXPECT_TRUE(other.lines().size() == 1 && other.lines()[0].rfind("модель поднята", 0) == 0)
        << "the second sink gets only its own lines";
}

TEST_F(TranscriberTest, RecognisesWithTheRealRuntime) {
    testsupport::TinyWhisperConfig config;
    config.wordEmbeddingScale = 2.0f;
    const testsupport::TinyWhisperModel model(config);
    const auto path = Transcriber::modelsDirectory() / "ggml-tiny-q5_1.bin";
    platform::files::createDirectories(path.parent_path());
    model.write(path);
    auto runtime = std::make_shared<platform::whisper::RuntimeWhisperEngine>();
    auto d = dependencies();
    d.engine = runtime;

    // A fixed seed, and both runs below get the same samples. The noise is far above the quiet
    // threshold of 0.01, so the tail is not trimmed and the two runs hear the same half second of
    // sound.
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    std::vector<float> samples(8000);
    for (auto& sample : samples)
        sample = normal(random);

    // The expected text comes from calling the runtime directly, with the settings written out by
    // hand. The thread count of 4 is what the transcriber derives from the fixture's six
    // processors.
    auto context = runtime->initFromFile(path.string(), runtime->contextDefaultParams());
    ASSERT_NE(context, nullptr);
    auto params = runtime->fullDefaultParams(platform::whisper::SamplingStrategy::greedy);
    params.language = "de";
    params.translate = true;
    params.nThreads = 4;
    params.noTimestamps = true;
    params.printProgress = params.printTimestamps = false;
    params.suppressNst = true;
    ASSERT_EQ(context->full(params, samples), 0);
    std::string expected;
    for (int i = 0; i < context->segmentCount(); ++i)
        expected += context->segmentText(i);

    auto transcriber = Transcriber::withModelName("ggml-tiny-q5_1.bin", log.sink(), d);
    EXPECT_EQ(transcriber->transcribe(samples, "de", true), platform::unicode::trimmed(expected));
    // The next part depends on this: with the model still in memory, the damaged file would never
    // be read.
    transcriber->unload();
    EXPECT_FALSE(transcriber->isLoaded());

    // A file that is no model: the runtime's error line reaches the log, its chatter does not.
    auto bytes = model.bytes();
    // Changes one bit in the second byte, inside the mark at the start of the file by which the
    // runtime recognises a model, so the file is refused before anything else is read from it.
    bytes[1] ^= 0x20;
    testsupport::TinyWhisperModel::writeBytes(path, bytes);
    EXPECT_EQ(transcriberFailureOf([&] { transcriber->transcribe(samples, {}, false); }),
              "модель: модель: модель не открылась: " + path.string());
    EXPECT_TRUE(log.contains("whisper: whisper_init_from_file_with_params: " + path.string() +
                             ": not a model file (bad magic)"));
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("loading model from"), std::string::npos) << line;
    // Detaches the runtime from this test's log before the log goes away with the fixture, so a
    // later message cannot reach it.
    runtime->logSet({});
}
