/*
 * Drives a fake speech engine as a caller would: a model file is loaded into a context, full runs
 * on samples, and segments and language are read back from the context. The engine side decides
 * the results through a script, a load-failure switch and holds, and keeps the records the tests
 * compare. Held calls run on a second thread because they block.
 */
#include "platform/whisper/FakeWhisperEngine.hpp"

#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

using namespace platform::whisper;
using Operation = FakeWhisperEngine::Operation;

namespace {

// The temporary stream closes at the end of its statement, so the file is written before its path
// is returned.
std::string touch(const testsupport::TempDir& dir, const std::string& name) {
    const auto path = dir / name;
    std::ofstream(path) << "model";
    return path.string();
}

} // namespace

TEST(FakeWhisperEngine, LoadsExistingFilesOnlyAndLogsLikeTheRuntime) {
    testsupport::TempDir dir;
    FakeWhisperEngine engine;
    std::mutex mutex;
    std::vector<std::pair<LogLevel, std::string>> lines;
    engine.logSet([&](LogLevel level, const std::string& text) {
        std::lock_guard lock(mutex);
        lines.emplace_back(level, text);
    });

    const auto model = touch(dir, "ggml-base.bin");
    EXPECT_EQ(engine.initFromFile((dir / "missing.bin").string(), {}), nullptr);
    EXPECT_EQ(engine.initFromFile(dir.path().string(), {}), nullptr); // a folder is no model
    auto context = engine.initFromFile(model, {});
    ASSERT_NE(context, nullptr);
    engine.setLoadFails(true);
    EXPECT_EQ(engine.initFromFile(model, {}), nullptr);

    // Failed attempts count as loads too, but only the good one leaves a path. The seven log lines
    // fit two for each failed load and one for the good one: 2 + 2 + 1 + 2, with the first error
    // at index 1 and the good load at 4.
    EXPECT_EQ(engine.loadCount(), 4);
    EXPECT_EQ(engine.loadedPaths(), std::vector<std::string>{model});
    EXPECT_EQ(engine.liveContextCount(), 1);
    context.reset();
    EXPECT_EQ(engine.liveContextCount(), 0);
    EXPECT_EQ(engine.freedContextCount(), 1);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1],
              std::make_pair(LogLevel::error, "failed to load model from '" + (dir / "missing.bin").string() + "'"));
    EXPECT_EQ(lines[4].first, LogLevel::info);

    engine.logSet({});
    EXPECT_FALSE(engine.hasLogSink());
    engine.emitLog(LogLevel::error, "dropped"); // no sink: nothing happens
}

TEST(FakeWhisperEngine, TranscribesTheScriptAndRecordsEveryCall) {
    testsupport::TempDir dir;
    FakeWhisperEngine engine;
    auto context = engine.initFromFile(touch(dir, "m.bin"), {});
    ASSERT_NE(context, nullptr);
    engine.setScript({{" Hello", " world."}, 0, "de"});

    auto params = engine.fullDefaultParams(SamplingStrategy::greedy);
    params.language = "auto";
    const std::vector<float> samples(1600, 0.5f);
    ASSERT_EQ(context->full(params, samples), 0);
    EXPECT_EQ(context->segmentCount(), 2);
    EXPECT_EQ(context->segmentText(1), " world.");
    EXPECT_EQ(context->segmentText(2), "");
    EXPECT_EQ(context->detectedLanguage(), "de");

    params.language = "ru";
    params.translate = true;
    ASSERT_EQ(context->full(params, std::span(samples).first(10)), 0);
    // A language named in the params wins over the script's "de", which was reported for "auto".
    EXPECT_EQ(context->detectedLanguage(), "ru");

    engine.setScript({{"x"}, -7, "en"});
    EXPECT_EQ(context->full(params, samples), -7);
    // A failed run returns the script's code and leaves no segments, neither its own nor the two
    // from before.
    EXPECT_EQ(context->segmentCount(), 0);

    const auto calls = engine.fullCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].sampleCount, 1600u);
    EXPECT_EQ(calls[1].sampleCount, 10u);
    EXPECT_TRUE(calls[1].params.translate);
    EXPECT_EQ(calls[1].params.language, "ru");
}

TEST(FakeWhisperEngine, HeldCallsBlockUntilReleased) {
    testsupport::TempDir dir;
    FakeWhisperEngine engine;
    auto context = engine.initFromFile(touch(dir, "m.bin"), {});
    engine.setScript({{"late"}, 0, "en"});
    engine.hold(Operation::full);
    auto pending = std::async(std::launch::async, [&] { return context->full({}, {}); });
    // This wait shows that the call has reached the hold; releasing sooner could let it pass
    // unheld. No load is running, so the second wait runs out.
    ASSERT_TRUE(engine.waitUntilBlocked(Operation::full, 10));
    EXPECT_FALSE(engine.waitUntilBlocked(Operation::load, 0.01));
    engine.release(Operation::full);
    EXPECT_EQ(pending.get(), 0);
    EXPECT_EQ(context->segmentText(0), "late");
}

TEST(FakeWhisperEngine, DestroyingTheEngineReleasesAHeldTranscription) {
    testsupport::TempDir dir;
    // Both outlive the engine's block. pending is declared last, so its destructor waits for the
    // thread before the context that thread uses is destroyed.
    std::unique_ptr<WhisperContext> context;
    std::future<int> pending;
    {
        FakeWhisperEngine engine;
        context = engine.initFromFile(touch(dir, "m.bin"), {});
        engine.hold(Operation::full);
        pending = std::async(std::launch::async, [&context] { return context->full({}, {}); });
        ASSERT_TRUE(engine.waitUntilBlocked(Operation::full, 10));
    }
    EXPECT_EQ(pending.get(), 0);
}
