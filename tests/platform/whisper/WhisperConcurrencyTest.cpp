/*
 * Checks that recognition gives the same output whether it runs alone or at the same time as other
 * runs. Each test writes tiny generated models to a temporary directory, records the result of
 * lone runs as the baseline, then repeats the runs from several threads and compares. One test
 * uses two contexts made by one engine, the other a single recognizer shared by three threads.
 * Every run asks for three threads of its own.
 */
#include "platform/whisper/RuntimeWhisperEngine.hpp"
#include "platform/whisper/WhisperRecognizer.hpp"
#include "tests/platform/whisper/NoiseSamples.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TinyWhisperModel.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace platform::whisper;
using testsupport::TinyWhisperConfig;
using testsupport::TinyWhisperModel;

namespace {

FullParams threadedParams(const std::string& language) {
    FullParams params;
    params.language = language;
    params.nThreads = 3;
    params.suppressNst = true;
    params.printProgress = false;
    return params;
}

std::vector<std::string> texts(const WhisperContext& context) {
    std::vector<std::string> segments;
    for (int i = 0; i < context.segmentCount(); ++i)
        segments.push_back(context.segmentText(i));
    return segments;
}

void writeModel(const std::filesystem::path& path, std::int32_t type, std::uint32_t seed) {
    TinyWhisperConfig config;
    // The element type is given both as the last hyper-parameter and as matrixType, so that the
    // header and the matrices agree. Width 32 gives the block types rows of whole blocks.
    config.hparams = {51865, 8, 32, 2, 2, 16, 32, 2, 2, 80, type};
    config.matrixType = type;
    config.wordEmbeddingScale = 2.0f;
    config.seed = seed;
    TinyWhisperModel(config).write(path);
}

} // namespace

// Each context runs on its own threads: two of them in one process, each used by its own
// thread at the same time with several threads of work, give what each gives alone.
TEST(WhisperConcurrency, TwoContextsRecogniseAtOnceAsEachDoesAlone) {
    testsupport::TempDir dir;
    writeModel(dir / "a.bin", 7, 3);
    writeModel(dir / "b.bin", 1, 4);
    RuntimeWhisperEngine engine;
    auto first = engine.initFromFile((dir / "a.bin").string(), {});
    auto second = engine.initFromFile((dir / "b.bin").string(), {});
    ASSERT_TRUE(first && second);
    const auto samples = noiseSamples(6000, 1);
    ASSERT_EQ(first->full(threadedParams("en"), samples), 0);
    // The texts are copied out before the next run, because a later full() on the same context
    // replaces its segments.
    const auto firstAlone = texts(*first);
    ASSERT_EQ(second->full(threadedParams("ru"), samples), 0);
    const auto secondAlone = texts(*second);
    // An empty baseline would match an empty result and prove nothing.
    ASSERT_FALSE(firstAlone.empty());
    ASSERT_FALSE(secondAlone.empty());

    auto repeat = [&](WhisperContext& context, const std::string& language, const std::vector<std::string>& alone) {
        // Several rounds make it likelier that the two threads really overlap.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(context.full(threadedParams(language), samples), 0);
            EXPECT_EQ(texts(context), alone);
        }
    };
    // The second context runs on the new thread and the first on the test's own. The lambda holds
    // references to locals, so the join must come before they go out of scope.
    std::thread other([&] { repeat(*second, "ru", secondAlone); });
    repeat(*first, "en", firstAlone);
    other.join();
}

// One model serves several threads: concurrent runs of one recognizer agree with a lone run.
TEST(WhisperConcurrency, OneRecognizerServesSeveralThreads) {
    testsupport::TempDir dir;
    writeModel(dir / "m.bin", 2, 5);
    const WhisperRecognizer recognizer(WhisperModel::load(dir / "m.bin"));
    const auto samples = noiseSamples(6000, 2);
    const auto alone = recognizer.run(threadedParams("de"), samples);
    ASSERT_FALSE(alone.segments.empty());
    // Sized before any thread starts, so no element moves and each thread writes its own. The
    // results are read after all the joins.
    std::vector<WhisperRecognition> results(3);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&] { result = recognizer.run(threadedParams("de"), samples); });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results) {
        // The loop below indexes both lists by the baseline's count, so a different size has to
        // stop the test here.
        ASSERT_EQ(result.segments.size(), alone.segments.size());
        for (std::size_t i = 0; i < alone.segments.size(); ++i)
            EXPECT_EQ(result.segments[i].tokens, alone.segments[i].tokens);
    }
}
