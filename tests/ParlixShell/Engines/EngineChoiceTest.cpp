/*
 * Checks how EngineChoice sends a recording to Whisper or Parakeet, when it asks the translator,
 * and what it logs and flashes. Each test builds a home with settings, then a Rig that wires one
 * EngineChoice to fake engines, a scripted translator and a log. The fakes keep what they were
 * asked, so the tests compare both the text returned and the calls made. Parakeet's preparation
 * sits on a manual queue and moves on when the queue is run. The home is declared before the Rig
 * and so outlives it.
 */
#include "ParlixShell/Engines/EngineChoice.hpp"

#include "ParlixShell/Services/Settings.hpp"
#include "platform/core/Files.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "platform/whisper/FakeWhisperEngine.hpp"
#include "tests/ParlixShell/FakeParakeetBackend.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"
#include "tests/ParlixShell/SharedLog.hpp"
#include "tests/ParlixShell/SteadySound.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

using parlix::EngineChoice;
using parlix::Parakeet;
using parlix::Transcriber;
using parlix::TranscriberFailure;
using parlix::TranslatorOutcome;
using State = parlix::ParakeetState;
using testsupport::steadySound;

namespace {

// The two engines, a scripted translator and the hints, around one EngineChoice.
struct Rig {
    // Brings Parakeet to the wanted state through what the fake backend has installed: missing
    // leaves nothing there, installed stops at the files, and ready also runs the load to its end.
    // Any other kind would end up as installed.
    Rig(State::Kind parakeetState, testsupport::ParlixHome& home) {
        backend->setText("привет мир");
        backend->setInstalled(parakeetState != State::Kind::missing);
        whisper->setScript({{" hello world"}});
        const auto model = Transcriber::modelsDirectory() / Transcriber::defaultModelName;
        platform::files::createDirectories(model.parent_path());
        platform::files::writeAtomically(model, std::string_view("model"));
        Parakeet::Dependencies p;
        p.backend = backend;
        p.tasks = &tasks;
        parakeet = std::make_unique<Parakeet>(std::move(p));
        // With the files installed, ensure() queues just the load, and the state becomes ready
        // once the queue has run.
        if (parakeetState == State::Kind::ready) {
            parakeet->ensure();
            tasks.runUntilIdle();
        }
        Transcriber::Dependencies w;
        w.engine = whisper;
        w.bundle = parlix::AppBundle{bundleRoot.path() / "Parlix", std::nullopt};
        transcriber = Transcriber::withModelName(Transcriber::defaultModelName, {}, w);
        // The lambdas and Translations hold this Rig's address, so it must stay where it was
        // built. They read transcriber and translation at call time, which lets a test change the
        // answers after construction.
        choice = std::make_unique<EngineChoice>(EngineChoice::Dependencies{
            .settings = home.settings,
            .i18n = home.i18n,
            .parakeet = *parakeet,
            .transcriber = [this] { return transcriber; },
            .translator = std::make_shared<Translations>(*this),
            .flash = [this](const std::string& text, double seconds) { flashes.emplace_back(text, seconds); },
            .log = log.sink()});
    }

    // Notes each request and answers `translation`.
    struct Translations final : TextTranslator {
        explicit Translations(Rig& rig) : rig(rig) {}
        TranslatorOutcome translate(const std::string& text, const std::string& target) override {
            rig.translations.emplace_back(text, target);
            return rig.translation;
        }
        Rig& rig;
    };

    testsupport::TempDir bundleRoot;
    std::shared_ptr<testsupport::FakeParakeetBackend> backend = std::make_shared<testsupport::FakeParakeetBackend>();
    std::shared_ptr<platform::whisper::FakeWhisperEngine> whisper =
        std::make_shared<platform::whisper::FakeWhisperEngine>();
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue tasks{clock};
    std::unique_ptr<Parakeet> parakeet;
    std::shared_ptr<Transcriber> transcriber;
    TranslatorOutcome translation = TranslatorOutcome::done("hello world");
    std::vector<std::pair<std::string, std::string>> translations;
    std::vector<std::pair<std::string, double>> flashes;
    testsupport::SharedLog log;
    // Declared last and so destroyed first, while the Parakeet it was given and the lists its
    // callbacks fill still exist.
    std::unique_ptr<EngineChoice> choice;
};

} // namespace

// Runs every row against a fresh home and Rig. Parakeet recognises when the model is "parakeet"
// and its state is ready; in the other rows Whisper does, and the log gives the reason if Parakeet
// was the chosen model. Whisper translates within its own call, while Parakeet's text goes through
// the translator. If that fails, the spoken text comes back untranslated.
TEST(EngineChoice, TheModelAndParakeetsStateChooseTheEngineAndTheTranslation) {
    struct Row {
        std::string model;
        State::Kind parakeet;
        bool translate;
        std::string parakeetText;
        TranslatorOutcome translation;
        std::string engine; // "whisper" or "parakeet"
        bool translatorCalled;
        std::string result;
        std::string logLine;
    };
    const auto done = TranslatorOutcome::done("hello world");
    // The log counts characters, not bytes: "привет мир" is 10 characters, though 19 bytes in
    // UTF-8, and "hello world" is 11. The last row is blank once trimmed, so the translator is not
    // asked and the result is empty even with translate set.
    const std::vector<Row> rows{
        {"ggml-small-q5_1.bin", State::Kind::ready, true, "привет мир", done, "whisper", false, "hello world", ""},
        {"ggml-small-q5_1.bin", State::Kind::ready, false, "привет мир", done, "whisper", false, "hello world", ""},
        {"../../x", State::Kind::ready, false, "привет мир", done, "whisper", false, "hello world", ""},
        {"parakeet", State::Kind::installed, true, "привет мир", done, "whisper", false, "hello world",
         "parakeet не готов (на диске, не поднят) — распознаёт whisper"},
        {"parakeet", State::Kind::missing, false, "привет мир", done, "whisper", false, "hello world",
         "parakeet не готов (модели не скачаны) — распознаёт whisper"},
        {"parakeet", State::Kind::ready, false, "привет мир", done, "parakeet", false, "привет мир", ""},
        {"parakeet", State::Kind::ready, true, "привет мир", done, "parakeet", true, "hello world",
         "перевод → en: 10 → 11 знаков"},
        {"parakeet", State::Kind::ready, true, "привет мир", TranslatorOutcome::unavailable("комплект не на месте"),
         "parakeet", true, "привет мир", "перевод → en не вышел: комплект не на месте — отдаю как сказано"},
        {"parakeet", State::Kind::ready, true, " \n", done, "parakeet", false, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.model + " / " + std::to_string(static_cast<int>(row.parakeet)) +
                     (row.translate ? " / translate" : ""));
        testsupport::ParlixHome home;
        home.settings.set("model", row.model);
        Rig rig(row.parakeet, home);
        rig.backend->setText(row.parakeetText);
        rig.translation = row.translation;

        EXPECT_EQ(rig.choice->recognise(steadySound(), "ru", row.translate), row.result);
        const bool byWhisper = rig.whisper->fullCalls().size() == 1;
        const bool byParakeet = rig.backend->transcriptions().size() == 1;
        EXPECT_EQ(byWhisper ? "whisper" : byParakeet ? "parakeet" : "none", row.engine);
        // The nested choice above would say whisper if both engines had run, so that case is ruled
        // out separately.
        EXPECT_FALSE(byWhisper && byParakeet);
        if (byWhisper) {
            EXPECT_EQ(rig.whisper->fullCalls()[0].params.translate, row.translate) << "whisper translates by itself";
            EXPECT_EQ(rig.whisper->fullCalls()[0].params.language, "ru");
        }
        if (byParakeet) {
            EXPECT_EQ(rig.backend->transcriptions()[0].language, norvox::Language::russian);
        }
        EXPECT_EQ(!rig.translations.empty(), row.translatorCalled);
        if (row.translatorCalled) {
            EXPECT_EQ(rig.translations, (std::vector<std::pair<std::string, std::string>>{{row.parakeetText, "en"}}));
        }
        // Compares the whole log, so an empty logLine means that nothing at all was written.
        EXPECT_EQ(rig.log.lines(),
                  row.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.logLine});
    }
}

// No model is set here, so the settings' default has to select Parakeet for the second recognition
// to reach it. The first falls to Whisper and queues the load, which waits in tasks until the test
// runs them.
TEST(EngineChoice, ParakeetIsPreparedWhileWhisperRecognisesAndUsedOnceReady) {
    testsupport::ParlixHome home;
    Rig rig(State::Kind::installed, home);
    EXPECT_EQ(rig.choice->recognise(steadySound(), {}, false), "hello world");
    EXPECT_EQ(rig.parakeet->state(), State::loading()) << "the first dictation started the load";
    rig.tasks.runUntilIdle();
    EXPECT_EQ(rig.choice->recognise(steadySound(), {}, false), "привет мир");
    EXPECT_EQ(rig.whisper->fullCalls().size(), 1u);
}

// One Rig serves both engines: the model is changed between calls, and the choice follows the
// current setting. Whisper is told "auto", while Parakeet gets no language at all.
TEST(EngineChoice, AnUnknownLanguageMeansAutomaticForBothEngines) {
    testsupport::ParlixHome home;
    Rig whisper(State::Kind::ready, home);
    home.settings.set("model", "ggml-small-q5_1.bin");
    whisper.choice->recognise(steadySound(), "xx", false);
    EXPECT_EQ(whisper.whisper->fullCalls().back().params.language, "auto");

    home.settings.set("model", "parakeet");
    for (const std::string code : {"xx", "ro", ""}) {
        whisper.choice->recognise(steadySound(), code, false);
        EXPECT_EQ(whisper.backend->transcriptions().back().language, std::nullopt)
            << code << ": not offered by the settings";
    }
}

// An empty transcript with status -7 makes Whisper throw. The exception must reach the caller with
// its type and message, and the ready Parakeet does not stand in.
TEST(EngineChoice, EngineErrorsPassUnchanged) {
    testsupport::ParlixHome home;
    home.settings.set("model", "ggml-small-q5_1.bin");
    Rig rig(State::Kind::ready, home);
    rig.whisper->setScript({{}, -7});
    EXPECT_EQ(testsupport::failureOf<TranscriberFailure>([&] { rig.choice->recognise(steadySound(), {}, false); }),
              "распознавание вернуло -7");
}

// Feeds the states straight in, with no download behind them. Of the percentages, 0, 10, 20 and
// 100 give a hint, while 7 and 13 fall in a ten already shown. Loading, missing and installed are
// silent, and a failure is shown for 5 seconds rather than 3.
TEST(EngineChoice, ParakeetStatesBecomeHints) {
    testsupport::ParlixHome home;
    Rig rig(State::Kind::missing, home);
    for (const auto& state : {State::downloading(0), State::downloading(7), State::downloading(10),
                              State::downloading(13), State::downloading(20), State::downloading(100), State::loading(),
                              State::ready(), State::failed("x"), State::missing(), State::installed()}) {
        rig.choice->parakeetChanged(state);
    }
    EXPECT_EQ(rig.flashes, (std::vector<std::pair<std::string, double>>{
                               {"Parakeet: 0% downloaded — Whisper transcribes meanwhile", 3},
                               {"Parakeet: 10% downloaded — Whisper transcribes meanwhile", 3},
                               {"Parakeet: 20% downloaded — Whisper transcribes meanwhile", 3},
                               {"Parakeet: 100% downloaded — Whisper transcribes meanwhile", 3},
                               {"Parakeet is ready — it transcribes from now on", 3},
                               {"Parakeet failed: x", 5},
                           }));
}
