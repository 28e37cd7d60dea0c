/*
 * Tests the engine that wraps the runtime's C functions, using tiny model files written to a
 * temporary directory. Transcription is checked by running the same parameters and samples through
 * WhisperRecognizer directly and comparing segments, text and language. The other tests cover
 * default parameters, files that can't be loaded and log sinks that throw. EngineLog gathers the
 * messages for comparison and has to be destroyed before the engine it refers to.
 */
#include "platform/whisper/RuntimeWhisperEngine.hpp"

#include "platform/core/Unicode.hpp"
#include "platform/whisper/WhisperLanguages.hpp"
#include "platform/whisper/WhisperRecognizer.hpp"
#include "platform/whisper/whisper.h"
#include "tests/platform/whisper/NoiseSamples.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TinyWhisperModel.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <stdexcept>

using namespace platform::whisper;
using testsupport::TinyWhisperConfig;
using testsupport::TinyWhisperModel;

namespace {

// Installs a collecting sink on the engine; the default log comes back afterwards.
class EngineLog {
public:
    explicit EngineLog(WhisperEngine& engine) : engine_(engine) {
        // The sink captures this, so the destructor must take it off the engine before the mutex
        // and the lines go away.
        engine_.logSet([this](LogLevel level, const std::string& text) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(level, text);
        });
    }
    ~EngineLog() { engine_.logSet({}); }
    std::vector<std::pair<LogLevel, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    WhisperEngine& engine_;
    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

// The parameters a dictation uses.
FullParams dictationParams(const WhisperEngine& engine, const std::string& language, bool translate) {
    // Starts from the engine's greedy defaults, so a field not set below keeps its default value.
    auto params = engine.fullDefaultParams(SamplingStrategy::greedy);
    params.nThreads = 2;
    params.translate = translate;
    params.noContext = true;
    params.noTimestamps = true;
    params.printSpecial = params.printProgress = params.printRealtime = params.printTimestamps = false;
    params.language = language;
    params.detectLanguage = false;
    params.suppressBlank = true;
    params.suppressNst = true;
    params.temperatureInc = 0.2f;
    params.entropyThold = 2.4f;
    params.logprobThold = -1.0f;
    params.noSpeechThold = 0.6f;
    return params;
}

} // namespace

TEST(RuntimeWhisperEngine, DefaultsAreTheGreedyOnes) {
    RuntimeWhisperEngine engine;
    EXPECT_TRUE(engine.contextDefaultParams().useGpu);
    const auto params = engine.fullDefaultParams(SamplingStrategy::greedy);
    EXPECT_EQ(params.language, "en");
    EXPECT_GE(params.nThreads, 1);
    EXPECT_LE(params.nThreads, 4);
    EXPECT_FLOAT_EQ(params.temperatureInc, 0.2f);
    EXPECT_FLOAT_EQ(params.logprobThold, -1.0f);
    EXPECT_TRUE(params.suppressBlank);
    EXPECT_FALSE(params.suppressNst);
}

TEST(RuntimeWhisperEngine, TranscribesThroughTheCFunctions) {
    testsupport::TempDir dir;
    TinyWhisperConfig config;
    config.wordEmbeddingScale = 2.0f;
    const TinyWhisperModel file(config);
    file.write(dir / "ggml-tiny.bin");
    RuntimeWhisperEngine engine;
    EngineLog log(engine);

    // The log was installed before this call because loading itself writes the lines checked
    // below.
    auto context = engine.initFromFile((dir / "ggml-tiny.bin").string(), engine.contextDefaultParams());
    ASSERT_NE(context, nullptr);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              std::make_pair(LogLevel::info, "loading model from '" + (dir / "ggml-tiny.bin").string() + "'"));

    const auto samples = noiseSamples(4000, 21);
    // Loads the same file without the engine, so its results serve as the expected values for both
    // runs.
    const WhisperRecognizer direct(WhisperModel::load(dir / "ggml-tiny.bin"));
    // The first run leaves the language to be detected, the second names it and translates; both
    // reuse one context, so results of the first must not show up in the second.
    for (const auto& [language, translate] : {std::pair("auto", false), std::pair("de", true)}) {
        SCOPED_TRACE(language);
        const auto params = dictationParams(engine, language, translate);
        ASSERT_EQ(context->full(params, samples), 0);
        const auto expected = direct.run(params, samples);
        ASSERT_EQ(context->segmentCount(), static_cast<int>(expected.segments.size()));
        for (int i = 0; i < context->segmentCount(); ++i) {
            std::string words;
            for (int token : expected.segments[static_cast<std::size_t>(i)].tokens) {
                // Tokens at or past the end of the word list have no entry there and add nothing
                // to the expected text.
                if (token < static_cast<int>(file.config().words.size())) words += file.config().words[token];
            }
            // Sanitizing comes after joining, because a character's UTF-8 bytes may be spread over
            // several tokens.
            EXPECT_EQ(context->segmentText(i), platform::unicode::sanitizeUtf8(words));
        }
        EXPECT_EQ(context->detectedLanguage(), std::string(whisperLanguageCodes()[expected.languageId]));
    }
    EXPECT_EQ(context->detectedLanguage(), "de");
    // An index below zero or past the last segment gives empty text instead of an exception.
    EXPECT_EQ(context->segmentText(-1), "");
    EXPECT_EQ(context->segmentText(99), "");

    // A rejected language must return its error code, leave no segments of the earlier run
    // readable and log the reason last.
    auto bad = dictationParams(engine, "xx", false);
    EXPECT_EQ(context->full(bad, samples), WHISPER_ERROR_UNKNOWN_LANGUAGE);
    EXPECT_EQ(context->segmentCount(), 0);
    EXPECT_EQ(log.lines().back(), std::make_pair(LogLevel::error, std::string("whisper_full: unknown language 'xx'")));
}

TEST(RuntimeWhisperEngine, UnloadableFilesGiveNoContextAndAnErrorLine) {
    testsupport::TempDir dir;
    auto bytes = TinyWhisperModel().bytes();
    // Flips one bit in the second byte, which belongs to the magic number, so loading stops at
    // that check although the remaining bytes are intact.
    bytes[1] ^= 0x20;
    TinyWhisperModel::writeBytes(dir / "bad.bin", bytes);
    RuntimeWhisperEngine engine;
    EngineLog log(engine);
    EXPECT_EQ(engine.initFromFile((dir / "bad.bin").string(), {}), nullptr);
    EXPECT_EQ(log.lines().back(),
              std::make_pair(LogLevel::error, "whisper_init_from_file_with_params: " + (dir / "bad.bin").string() +
                                                  ": not a model file (bad magic)"));
    // For a missing file only the error level and the file name within the message are checked,
    // not the full wording.
    EXPECT_EQ(engine.initFromFile((dir / "absent.bin").string(), {}), nullptr);
    EXPECT_EQ(log.lines().back().first, LogLevel::error);
    EXPECT_NE(log.lines().back().second.find("absent.bin"), std::string::npos);
}

TEST(RuntimeWhisperEngine, AThrowingSinkDoesNotUnwindThroughTheRuntime) {
    testsupport::TempDir dir;
    RuntimeWhisperEngine engine;
    int calls = 0;
    engine.logSet([&](LogLevel, const std::string&) {
        ++calls;
        throw std::runtime_error("sink failed");
    });
    EXPECT_EQ(engine.initFromFile((dir / "absent.bin").string(), {}), nullptr);
    // One failed load logs two messages. Both reach the sink, so an exception from the first
    // neither removes the sink nor ends the load early.
    EXPECT_EQ(calls, 2);
    engine.logSet({});
    EXPECT_EQ(engine.initFromFile((dir / "absent.bin").string(), {}), nullptr);
    // The count stays at 2 because the empty sink replaced the throwing one before the second
    // load.
    EXPECT_EQ(calls, 2);
}
