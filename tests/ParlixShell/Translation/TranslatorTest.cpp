/*
 * Checks what Translator answers for a text and a target language, with fakes in place of the
 * language recognizer, the engine and the clock. The fixture writes a kit to a temporary folder
 * and bundles the fakes into Dependencies; each test then sets up their answers, calls translate()
 * and compares the Outcome with what the engine and recognizer recorded. The fake engine is not
 * among the dependencies: it only has to exist while the Translator works. The later tests cover
 * opening the kit, failures, the time limit and the static members.
 */
#include "ParlixShell/Translation/Translator.hpp"

#include "ParlixShell/Translation/ModelDownloadFailure.hpp"
#include "platform/ctranslate2/FakeTranslatorEngine.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/langid/FakeLanguageRecognizer.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/StderrCapture.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TranslationKit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace parlix;
using platform::ctranslate2::FakeTranslatorEngine;
using Outcome = Translator::Outcome;

namespace {

// The members are built in declaration order, and the order matters: kit is a path inside dir, and
// queue comes last so that it is destroyed before the clock and the engine its work may use.
class TranslatorTest : public ::testing::Test {
protected:
    TranslatorTest() {
        testsupport::writeTranslationKit(kit);
        // Every translated segment ends in "[tr]", so a translation is told from the original.
        engine.appendToHypotheses({"[tr]"});
    }

    // Each Translator gets the fixture's own recognizer, queue and clock, so a test can steer them
    // and read them afterwards. An empty wait leaves the Translator to its own way of waiting;
    // only the time limit test passes one.
    Translator::Dependencies dependencies(Translator::Wait wait = {}) {
        Translator::Dependencies d;
        d.kitFolder = [this] { return kit; };
        d.recognizer = recognizer;
        d.workQueue = &queue;
        d.clock = &clock;
        d.wait = std::move(wait);
        return d;
    }

    testsupport::TempDir dir;
    std::filesystem::path kit = dir / "models-mt/m2m100-418m";
    FakeTranslatorEngine engine;
    std::shared_ptr<platform::langid::FakeLanguageRecognizer> recognizer =
        std::make_shared<platform::langid::FakeLanguageRecognizer>();
    platform::dispatch::ManualClock clock;
    platform::dispatch::SerialQueue queue{"translator-test"};
};

} // namespace

TEST_F(TranslatorTest, OutcomesOfTheRequestRoad) {
    // The recognizer is keyed by the trimmed text. "Hmm" gets no answer on purpose, and "odd" gets
    // an identifier that holds no language code, so both must end in the same reason.
    recognizer->answer("Hello world.", "en");
    recognizer->answer("Привет, мир!", "ru");
    recognizer->answer("Hoi wereld.", "nl");
    recognizer->answer("你好。", "zh-Hant");
    recognizer->answer("odd", "-");
    // The rows follow the order of the decisions: blank text, target, detection, same language,
    // source, then the engine. A text that needs no translation comes back untouched with its
    // outer spaces, while a translated one comes back trimmed.
    const struct {
        const char* name;
        std::string text;
        std::string target;
        Outcome want;
        std::string askedSource; // the language token the engine saw, empty when not called
    } cases[] = {
        {"white space only", " \n\t ", "he", Outcome::done(" \n\t "), ""},
        {"target outside the 17", "Target first.", "nl", Outcome::unavailable("язык «nl» модель не умеет"), ""},
        {"no language detected", "Hmm", "he", Outcome::unavailable("не удалось определить язык сказанного"), ""},
        {"an identifier without a code", "odd", "he", Outcome::unavailable("не удалось определить язык сказанного"),
         ""},
        {"already in the target language", " Привет, мир! ", "ru", Outcome::done(" Привет, мир! "), ""},
        {"source outside the 17", "Hoi wereld.", "he", Outcome::unavailable("язык источника «nl» модель не умеет"), ""},
        {"translated, trimmed", "  Hello world.\n", "he", Outcome::done("Hello world.[tr]"), "__en__"},
        {"a script suffix gives the bare code", "你好。", "en", Outcome::done("你好。[tr]"), "__zh__"},
    };
    Translator translator(dependencies());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset makes the call count start from zero in each case. It also drops the appended
        // token, which therefore has to be set again.
        engine.reset();
        engine.appendToHypotheses({"[tr]"});
        EXPECT_EQ(translator.translate(c.text, c.target), c.want);
        auto calls = engine.calls();
        // An ASSERT, because the next check indexes the first call. A case that is settled before
        // the engine expects no call at all.
        ASSERT_EQ(calls.size(), c.askedSource.empty() ? 0u : 1u);
        if (!calls.empty()) {
            // The first token of the first example is the source language, so "zh-Hant" has to
            // arrive as "__zh__".
            EXPECT_EQ(calls[0].source[0][0], c.askedSource);
        }
    }
    // The detector saw trimmed texts only, and never one refused before detection.
    auto asked = recognizer->asked();
    // Only the row "  Hello world.\n" can lead to this entry, so finding it shows that trimming
    // comes before detection.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "Hello world."), 1);
    for (const auto& text : asked) {
        EXPECT_NE(text, " \n\t ");
        EXPECT_NE(text, "Target first.");
    }
}

// Two calls with different targets share one opened model. The manual clock is never advanced,
// which is why the logged time is exactly 0.0.
TEST_F(TranslatorTest, OpensTheKitOnceAndLogsTheTime) {
    recognizer->answerOtherwise("en");
    Translator translator(dependencies());
    testsupport::StderrCapture log;
    EXPECT_EQ(translator.translate("One.", "he"), Outcome::done("One.[tr]"));
    EXPECT_EQ(translator.translate("Two.", "de"), Outcome::done("Two.[tr]"));
    ASSERT_EQ(engine.opened().size(), 1u);
    EXPECT_EQ(engine.opened()[0].model_path, kit.string());
    EXPECT_EQ(engine.opened()[0].config.num_threads_per_replica, 4);
    // The search starts at the closing bracket, so whatever the log puts before it is not pinned
    // down.
    EXPECT_NE(log.text().find("] переводчик поднят за 0.0 с\n"), std::string::npos) << log.text();
}

// Both kinds of damage give the caller the same reason with the folder in it; the engine's own
// message goes to the log only.
TEST_F(TranslatorTest, AMissingOrBrokenKitIsNamedOnEveryCall) {
    recognizer->answerOtherwise("en");
    const auto reason = Outcome::unavailable("комплект модели не на месте: " + kit.string());
    Translator translator(dependencies());

    std::filesystem::remove(kit / "config.json");
    EXPECT_FALSE(translator.kitPresent());
    EXPECT_EQ(translator.translate("Hello.", "he"), reason);
    EXPECT_TRUE(engine.opened().empty()) << "nothing is opened while a file is missing";

    // The same Translator has to notice the repaired kit, so the presence of the files must not be
    // remembered from the earlier call.
    testsupport::writeTranslationKit(kit);
    EXPECT_TRUE(translator.kitPresent());
    engine.failOpen("damaged weights");
    testsupport::StderrCapture log;
    EXPECT_EQ(translator.translate("Hello.", "he"), reason);
    EXPECT_EQ(translator.translate("Hello.", "he"), reason);
    // The fake records an attempt even when it fails, so two calls leave two entries.
    EXPECT_EQ(engine.opened().size(), 2u) << "a failed open is tried again";
    auto text = log.text();
    const std::string line = "переводчик не поднялся: модель не открылась: damaged weights\n";
    auto first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    // Searching from one past the first match finds a second copy of the line, not the same one
    // again.
    EXPECT_NE(text.find(line, first + 1), std::string::npos) << "logged on each attempt";
}

TEST_F(TranslatorTest, BridgeFailuresAreReasons) {
    recognizer->answerOtherwise("en");
    Translator translator(dependencies());
    engine.failTranslations("engine broke");
    EXPECT_EQ(translator.translate("Hello.", "he"), Outcome::unavailable("перевод упал: engine broke"));
    // The failure has to be lifted first, otherwise the engine would throw again and the empty
    // reply would never be reached.
    engine.failTranslations(std::nullopt);
    engine.setReply(
        [](const FakeTranslatorEngine::Call&) { return std::vector<platform::ctranslate2::TranslationResult>{}; });
    EXPECT_EQ(translator.translate("Hello.", "he"), Outcome::unavailable("модель не вернула перевод отрывка"));
}

// The wait function stands in for the 25 second limit, so the test gives up at once without
// sleeping. The variables it captures by reference are declared before the Translator and outlive
// it.
TEST_F(TranslatorTest, AGivenUpCallRunsOnButBlocksNewOnesUntilItEnds) {
    recognizer->answerOtherwise("en");
    std::vector<double> waited;
    bool manualTime = true;
    // On the manual clock the limit passes at once unless the work is already done.
    Translator translator(dependencies([&](platform::dispatch::Semaphore& done, double seconds) {
        if (!manualTime) return done.waitFor(seconds);
        waited.push_back(seconds);
        clock.advance(seconds);
        // A wait of zero only polls: it reports success if the work has already ended, and with
        // the engine held it has not.
        return done.waitFor(0);
    }));
    // Holding the engine keeps the first translation unfinished on the queue after translate() has
    // returned.
    engine.hold();
    EXPECT_EQ(translator.translate("Slow.", "he"), Outcome::unavailable("переводчик не ответил за 25 с"));
    EXPECT_EQ(waited, std::vector<double>{25});
    EXPECT_EQ(clock.uptime(), 25);

    EXPECT_EQ(translator.translate("Next.", "he"), Outcome::unavailable("переводчик ещё не закончил прошлый перевод"));
    // The held work runs on the queue's thread and may not have reached the engine yet, so the
    // count is read only after the first call has arrived.
    ASSERT_TRUE(engine.waitForCalls(1));
    EXPECT_EQ(engine.callCount(), 1u) << "no second engine call piles up";

    engine.release();
    // The queue is serial, so this empty block runs only after the given-up translation is
    // through, and the Translator is free again.
    queue.sync([] {}); // the given-up call has ended
    // From here the wait is a real one. On the manual clock the next call could give up before the
    // queue had finished it.
    manualTime = false;
    EXPECT_EQ(translator.translate("Next.", "he"), Outcome::done("Next.[tr]"));
    // The two calls are "Slow." and the second "Next."; the refused one in between never reached
    // the engine.
    EXPECT_EQ(engine.callCount(), 2u);
}

// validateKit is static and needs no Translator, queue or recognizer. The exception carries a
// general text, not the engine's "damaged weights".
TEST_F(TranslatorTest, ValidateKitOpensAndClosesOrThrowsModelOpen) {
    EXPECT_NO_THROW(Translator::validateKit(kit));
    ASSERT_EQ(engine.opened().size(), 1u);
    EXPECT_EQ(engine.opened()[0].model_path, kit.string());

    engine.failOpen("damaged weights");
    auto failure = testsupport::thrown<ModelDownloadFailure>([&] { Translator::validateKit(kit); });
    ASSERT_TRUE(failure) << "no failure";
    EXPECT_EQ(failure->failureCase(), ModelDownloadFailure::Case::modelOpen);
    EXPECT_STREQ(failure->what(), "The downloaded model could not be opened.");
}

// No kit or engine is needed here, hence a plain TEST. The order of the files is part of the
// comparison because they are an array; the order of the languages is not, because they are a set.
TEST(TranslatorLanguages, TheSeventeenCodesAndTheKitFiles) {
    EXPECT_EQ(Translator::languages(),
              (std::set<std::string, std::less<>>{"en", "ru", "he", "es", "de", "fr", "it", "pt", "tr", "pl", "uk",
                                                  "zh", "ja", "ko", "ar", "fa", "hi"}));
    EXPECT_EQ(Translator::kitFiles(), (std::array<std::string, 4>{"model.bin", "shared_vocabulary.json", "config.json",
                                                                  "sentencepiece.bpe.model"}));
}
