/*
 * Runs the translation self-test three ways: on a fake engine with a test kit, with no kit at all,
 * and on the runtime engine with a tiny random kit. The first calls runCases() in this process and
 * reads the verdicts back from captured stderr. The other two call run(), which ends the process,
 * so they are death tests that match exit code and stderr by pattern. Those two take their mode
 * from an environment override and their kit path from a temporary home, so both are set up before
 * the statement that exits.
 */
#include "ParlixShell/Translation/TranslateSelfTest.hpp"

#include "ParlixShell/Translation/TranslationModel.hpp"
#include "ParlixShell/Translation/Translator.hpp"
#include "platform/core/Environment.hpp"
#include "platform/ctranslate2/FakeTranslatorEngine.hpp"
#include "platform/ctranslate2/RuntimeTranslatorEngine.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/langid/FakeLanguageRecognizer.hpp"
#include "tests/support/StderrCapture.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TranslationKit.hpp"

#include <gtest/gtest.h>

using namespace parlix;
namespace ct2 = platform::ctranslate2;

namespace {

// The log lines of a run, without their time stamps.
std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text closed by a newline becomes a line; an unfinished tail is dropped.
    for (auto end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
        auto line = log.substr(start, end - start);
        // The cut is at the first "] ", so "[10:00] a] b" gives "a] b", and a line with no stamp
        // is kept whole.
        auto close = line.find("] ");
        lines.push_back(close == std::string::npos ? line : line.substr(close + 2));
        start = end + 1;
    }
    return lines;
}

} // namespace

TEST(TranslateSelfTest, WithTheKitEachCaseIsComparedWordForWord) {
    testsupport::TempDir dir;
    testsupport::writeTranslationKit(dir / "kit");
    ct2::FakeTranslatorEngine engine;
    // The model gets the first sentence right and the second one wrong.
    engine.setReply([](const ct2::FakeTranslatorEngine::Call& call) {
        // The engine sees the sentence's pieces with one extra token at each end, so both ends are
        // trimmed before comparing.
        auto first = testsupport::tinyTokenizerPieces(TranslateSelfTest::cases()[0].source);
        bool isFirst = std::vector<std::string>(call.source[0].begin() + 1, call.source[0].end() - 1) == first;
        auto answer = testsupport::tinyTokenizerPieces(isFirst ? TranslateSelfTest::cases()[0].expected : "שלום");
        // The answer opens with the target language token; the verdict below shows «שלום» without
        // it, so the translator has to strip it.
        answer.insert(answer.begin(), "__he__");
        return std::vector<ct2::TranslationResult>{{{answer}}};
    });
    auto recognizer = std::make_shared<platform::langid::FakeLanguageRecognizer>();
    recognizer->answerOtherwise("ru");
    platform::dispatch::SerialQueue queue("self-test");
    // The translator holds a plain pointer to the queue, which is therefore declared first and
    // destroyed later.
    Translator translator({[&] { return dir / "kit"; }, recognizer, &queue, nullptr, {}, 25});

    testsupport::StderrCapture log;
    EXPECT_EQ(TranslateSelfTest::runCases(translator), 1);
    auto lines = messages(log.text());
    // Verdicts are counted from the end, so extra lines after the first do not matter. The size
    // check comes first because size() - 3 on a shorter list would wrap around.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "самопроверка перевода: комплект на месте");
    EXPECT_EQ(lines[lines.size() - 3], "самопроверка 1/2: иврит совпал с эталоном дословно");
    EXPECT_EQ(lines[lines.size() - 2], "самопроверка 2/2: РАСХОЖДЕНИЕ — получено «שלום»");
    EXPECT_EQ(lines.back(), "самопроверка перевода: провалов 1 из 2");
}

TEST(TranslateSelfTest, WithoutTheKitBothCasesAreRefusedAndTheProcessExitsWithOne) {
    // In this style the child starts the binary again and repeats the test from its top, set-up
    // included.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempHome home;
    platform::Environment::ScopedOverride mode("PARLIX_MT_SELFTEST", "1");
    ASSERT_TRUE(TranslateSelfTest::isRequested());
    // The death test runs in a fresh process with a home of its own: the path is matched by its end.
    ASSERT_TRUE(TranslationModel::kitFolder().string().ends_with("/models-mt/m2m100-418m"));
    // The [^\n]* part stands for the child's own home and cannot run on into the next log line.
    const std::string kit = "/[^\n]*/models-mt/m2m100-418m";
    const auto refusal = "отказ — комплект модели не на месте: " + kit;
    EXPECT_EXIT(TranslateSelfTest::run(*std::make_unique<Translator>(Translator::Dependencies{})),
                ::testing::ExitedWithCode(1),
                "самопроверка перевода: комплект ОТСУТСТВУЕТ — " + kit + "\n.*самопроверка 1/2: " + refusal +
                    "\n.*самопроверка 2/2: " + refusal + "\n.*самопроверка перевода: провалов 2 из 2\n");
}

TEST(TranslateSelfTest, OnTheRuntimeTheRoadRunsEndToEndOnATinyKit) {
    // A tiny random kit cannot give the reference sentences: what is checked is the road from the
    // start-up mode through the translator, the bridge and the runtime to the verdicts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempHome home;
    platform::Environment::ScopedOverride mode("PARLIX_MT_SELFTEST", "1");
    // The home must already be in place here, since kitFolder() decides where the kit is written.
    testsupport::writeRuntimeTranslationKit(TranslationModel::kitFolder());
    // The engine factory is shared by the whole process, and the empty Dependencies name no
    // engine, so the runtime one is installed here and the earlier one put back at the end.
    // EXPECT_EXIT does not leave the test on failure, so that last step is still reached.
    const auto previous = ct2::installEngineFactory(ct2::RuntimeTranslatorEngine::factory());
    EXPECT_EXIT(TranslateSelfTest::run(*std::make_unique<Translator>(Translator::Dependencies{})),
                ::testing::ExitedWithCode(1),
                "самопроверка перевода: комплект на месте\n.*переводчик поднят за [0-9]+\\.[0-9] с\n"
                ".*самопроверка 1/2: РАСХОЖДЕНИЕ — получено «[^\n]+»\n"
                ".*самопроверка 2/2: РАСХОЖДЕНИЕ — получено «[^\n]+»\n"
                ".*самопроверка перевода: провалов 2 из 2\n");
    ct2::installEngineFactory(previous);
}
