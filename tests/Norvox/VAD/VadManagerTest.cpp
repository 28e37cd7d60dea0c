/*
 * Checks the detector's path from audio to result: cutting or padding a chunk to 4096 samples,
 * running the model with 64 samples of context, reading the outputs and returning the state for
 * the next chunk. The fake model writes what it saw into its cell state and adds one to the first
 * hidden value per call, so the tests can read the model's input from an ordinary result. The
 * loading tests fetch the same fake model through a fake hub. Failures are checked both as errors
 * and in the captured log.
 */
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/VAD/VadError.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "tests/Norvox/VAD/VadFixture.hpp"
#include "tests/support/AudioFixtures.hpp"

#include <gmock/gmock.h>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using testsupport::vad::SileroSpec;
using vadtest::runOf;

// Distinct, small values: sample i is (i + 1) / 8192.
std::vector<float> distinctRamp(std::size_t count) {
    // Dividing by a power of two keeps these values exact in float, so tests can compare with
    // equality. Starting at 1 and not 0 sets the first sample apart from zero padding.
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<float>(i + 1) / 8192.0f;
    return samples;
}

// Takes the half-open range from `from` up to but not including `to`; `to` must not exceed the
// size, as nothing checks it.
std::vector<float> slice(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    return {samples.begin() + static_cast<std::ptrdiff_t>(from), samples.begin() + static_cast<std::ptrdiff_t>(to)};
}

// What the fake model reports of the audio it saw (VadFakes.hpp): the context, the first and
// the last new sample, and how many new samples equal the first.
struct Seen {
    std::vector<float> context;
    float first;
    float last;
    float copiesOfFirst;
};
// Unpacks the fake's report from the cell state: values 0 to 63 are the context, then come first,
// last and the number of copies. The cell state must hold at least 67 values.
Seen seen(const VadResult& result) {
    const auto& cell = result.outputState.cellState;
    return {slice(cell, 0, 64), cell[64], cell[65], cell[66]};
}

class VadManagerTest : public vadtest::VadTest {};

TEST_F(VadManagerTest, FitsEachChunkToFourThousandNinetySixSamples) {
    const auto signal = distinctRamp(5000);
    struct Case {
        std::size_t length;
        float last;                 // last new sample the model saw
        float copiesOfFirst;        // new samples equal to the first
        std::vector<float> context; // context handed to the next chunk
    };
    // A short chunk is filled by repeating its last sample, an empty one with zeros. With 100
    // samples, the filling repeats sample 99, so the last 64 values and hence the next context are
    // all that sample. With one sample, all 4096 values equal the first.
    const std::vector<Case> cases{
        {4096, signal[4095], 1, slice(signal, 4032, 4096)},
        {5000, signal[4095], 1, slice(signal, 4032, 4096)}, // analysed on its first 4096 samples
        {100, signal[99], 1, std::vector<float>(64, signal[99])},
        {1, signal[0], 4096, std::vector<float>(64, signal[0])},
        {0, 0.0f, 4096, std::vector<float>(64, 0.0f)},
    };
    const auto vad = detector();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto result = vad->processChunk(std::span(signal).first(c.length));
        // No state is passed in, so the model must see 64 zeros as context whatever the chunk's
        // length.
        EXPECT_EQ(seen(result).context, std::vector<float>(64, 0.0f));
        EXPECT_EQ(seen(result).first, c.length ? signal[0] : 0.0f);
        EXPECT_EQ(seen(result).last, c.last);
        EXPECT_EQ(seen(result).copiesOfFirst, c.copiesOfFirst);
        EXPECT_EQ(result.outputState.context, c.context);
        // The initial hidden state is zero and the fake adds one, so 1 means a single model call
        // from a fresh state.
        EXPECT_EQ(result.outputState.hiddenState[0], 1.0f);
        EXPECT_GE(result.processingTime, 0.0);
    }
}

TEST_F(VadManagerTest, CarriesTheStateFromChunkToChunk) {
    const auto vad = detector();
    // One sample more than a chunk forces a second chunk that is almost wholly padding.
    const auto signal = distinctRamp(4097);
    const auto results = vad->processAudioSamples(signal);
    ASSERT_EQ(results.size(), 2u);
    // The second call sees samples 4032 ... 4095 as context, then sample 4096 and 4095 copies of it.
    EXPECT_EQ(seen(results[1]).context, slice(signal, 4032, 4096));
    // The context takes nothing away from the 4096 new samples: the second chunk begins with its
    // own sample 4096.
    EXPECT_EQ(seen(results[1]).first, signal[4096]);
    EXPECT_EQ(seen(results[1]).copiesOfFirst, 4096.0f);
    EXPECT_THAT(results[1].outputState.context, Each(signal[4096]));
    EXPECT_EQ(results[1].outputState.hiddenState[0], 2.0f); // the hidden state was fed back

    // No input state is the initial state; a given one is used as it is.
    EXPECT_EQ(vad->processChunk(signal).outputState, vad->processChunk(signal, VadState::initial()).outputState);
    // Repeats the second chunk by hand with the first chunk's output state. Equal results show
    // that processing a whole signal is the same as chaining single chunks.
    EXPECT_EQ(vad->processChunk(std::span(signal).subspan(4096), results[0].outputState).outputState,
              results[1].outputState);
    EXPECT_TRUE(vad->processAudioSamples({}).empty());
}

TEST_F(VadManagerTest, TakesCallerStatesOfAnyLength) {
    const auto vad = detector();
    const auto chunk = testsupport::vad::chunksScoring({0.5f});
    // Longer states and context are cut.
    const auto cut = vad->processChunk(
        chunk, VadState{std::vector<float>(200, 5.0f), std::vector<float>(300, 7.0f), distinctRamp(100)});
    // The model takes 128 hidden values. The first 128 of the 200 are used, and the fake turns the
    // leading 5 into 6.
    EXPECT_EQ(cut.outputState.hiddenState, runOf(1, 6.0f, runOf(127, 5.0f)));
    // The context is cut from the back too: of 100 values the first 64 remain, not the most recent
    // 64.
    EXPECT_EQ(seen(cut).context, distinctRamp(64));
    // The fake leaves this position as it came in, so it shows which input cell value reached the
    // model.
    EXPECT_EQ(cut.outputState.cellState[127], 7.0f);
    // Shorter ones leave the rest zero.
    const auto padded = vad->processChunk(chunk, VadState{{5.0f}, std::vector<float>(100, 7.0f), distinctRamp(10)});
    EXPECT_EQ(padded.outputState.hiddenState, runOf(1, 6.0f, runOf(127, 0.0f)));
    auto shortContext = distinctRamp(10);
    // Zeros are appended after the ten given values, not put before them.
    shortContext.resize(64, 0.0f);
    EXPECT_EQ(seen(padded).context, shortContext);
    EXPECT_EQ(padded.outputState.cellState[127], 0.0f);
    // Index 99 is the last of the 100 given values and index 127 lies in the zero filling, so the
    // two checks enclose the border.
    EXPECT_EQ(padded.outputState.cellState[99], 7.0f);
}

TEST_F(VadManagerTest, VoiceStartsAtTheThreshold) {
    struct Case {
        float threshold;
        float probability;
        bool voice;
    };
    // The comparison includes the threshold itself: 0.85 against 0.85 is voice, 0.8499 is not. The
    // 0.5 cases show that the configured value decides and not the default.
    for (const auto& c :
         std::vector<Case>{{0.85f, 0.85f, true}, {0.85f, 0.8499f, false}, {0.5f, 0.6f, true}, {0.5f, 0.4f, false}}) {
        SCOPED_TRACE(testing::Message() << c.threshold << " " << c.probability);
        VadConfig config;
        config.defaultThreshold = c.threshold;
        const auto result = detector({}, config)->processChunk(testsupport::vad::chunksScoring({c.probability}));
        EXPECT_EQ(result.probability, c.probability);
        EXPECT_EQ(result.isVoiceActive, c.voice);
    }
}

TEST_F(VadManagerTest, WithoutAModelOnlyAnEmptySignalSucceeds) {
    VadManager vad(VadConfig::defaultValue(), nullptr);
    EXPECT_FALSE(vad.isAvailable());
    EXPECT_TRUE(log.contains("VAD initialized with provided model"));
    // An empty signal has no chunks to run, so it gives an empty list even with no model behind
    // it.
    EXPECT_TRUE(vad.processAudioSamples({}).empty());
    const std::vector<float> one{0.5f};
    // Each entry point must fail by itself with the same error case, so the calls are kept as
    // closures and run one by one.
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { vad.processAudioSamples(one); }, [&] { vad.processChunk(one); },
                                            [&] { vad.segmentSpeech(one, {}); }}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const VadError& error) {
            EXPECT_EQ(error.errorCase(), VadError::Case::notInitialized);
            EXPECT_STREQ(error.what(), "VAD system not initialized");
        }
    }
}

TEST_F(VadManagerTest, FindsOutputsByNameAndRefusesOutputsItCannotRead) {
    // The expected text carries the prefix twice because the inner error's message, prefix
    // included, becomes the detail of the outer error of the same kind.
    const std::string nested = "Model processing failed: Model processing failed: ";
    struct Case {
        const char* name;
        SileroSpec spec;
        std::string error; // empty: works
        const char* logged;
    };
    // Names are matched without regard to case and anywhere within the output's name, so prefixes
    // and suffixes such as x_ and :0 do no harm.
    SileroSpec longer{"VAD_OUTPUT_0", "x_New_Hidden_State", "NEW_CELL_STATE:0"};
    // All three names are unknown here, and the error is about the probability: that output is
    // looked up first.
    SileroSpec none{"prob", "h", "c"};
    SileroSpec noHidden{"vad_output", "hidden", "new_cell_state"};
    SileroSpec noCell{"vad_output", "new_hidden_state", "cell"};
    SileroSpec integer;
    integer.probabilityDataType = "int32";
    SileroSpec shortHidden;
    shortHidden.hiddenOutputLength = 64;
    SileroSpec shortCell;
    // One value short of the required 128, so the test fails if the limit is off by one.
    shortCell.cellOutputLength = 127;
    const std::vector<Case> cases{
        {"names inside longer names", longer, "", ""},
        {"no names", none, nested + "No VAD output", "No vad output found"},
        {"no hidden state", noHidden, nested + "No new hidden state output", "No new hidden state output found"},
        {"no cell state", noCell, nested + "No new cell state output", "No new cell state output found"},
        {"integer probability", integer, nested + "Output vad_output holds int32 values, expected float32", ""},
        {"short hidden state", shortHidden,
         nested + "Output new_hidden_state holds 64 values [1, 64], expected at least 128", ""},
        {"short cell state", shortCell,
         nested + "Output new_cell_state holds 127 values [1, 127], expected at least 128", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one log capture; without clearing, a message from an earlier case could
        // satisfy a later check.
        log.clear();
        const auto vad = detector(c.spec);
        const auto chunk = testsupport::vad::chunksScoring({0.5f});
        if (c.error.empty()) {
            const auto result = vad->processChunk(chunk);
            EXPECT_EQ(result.probability, 0.5f);
            EXPECT_EQ(result.outputState.hiddenState[0], 1.0f);
            // Position 64 is the first new sample the fake saw, so this shows that the cell state
            // was read from the output with the longer name.
            EXPECT_EQ(result.outputState.cellState[64], 0.5f);
            continue;
        }
        try {
            vad->processChunk(chunk);
            ADD_FAILURE() << "no error";
        } catch (const VadError& error) {
            EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
            EXPECT_EQ(error.what(), c.error);
        }
        if (*c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        // The log holds the inner error, so one of the two prefixes is cut off before searching.
        EXPECT_TRUE(log.contains(c.error.substr(std::string("Model processing failed: ").size())));
    }
}

TEST_F(VadManagerTest, ProcessesFilesAndBuffersAtAnyRate) {
    // Three chunks of 4096 samples, so each route must give three results; the low third one would
    // reveal a wrong order.
    const auto clip = testsupport::vad::chunksScoring({0.9f, 0.9f, 0.1f});
    const auto file = bundles.path() / "clip.wav";
    testsupport::audio::writeAudioFile(file, 16000, {clip});
    const auto format =
        *platform::audio::AudioFormat::make(platform::audio::AudioFormat::CommonFormat::float32, 16000, 1, false);
    auto buffer = platform::audio::PCMBuffer::make(format, static_cast<std::uint32_t>(clip.size()));
    std::copy(clip.begin(), clip.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<std::uint32_t>(clip.size()));

    const auto vad = detector();
    // The same clip goes in as a file, a buffer and plain samples. All three calls finish before
    // the first check runs, and a small tolerance is allowed for each.
    for (const auto& results : {vad->process(file), vad->process(*buffer), vad->process(std::span(clip))}) {
        ASSERT_EQ(results.size(), 3u);
        EXPECT_NEAR(results[0].probability, 0.9f, 1e-3);
        EXPECT_NEAR(results[2].probability, 0.1f, 1e-3);
    }
    EXPECT_ANY_THROW(vad->process(bundles.path() / "missing.wav"));
}

// The model comes from the hub into <base>/Models/silero-vad.
class VadLoadingTest : public vadtest::VadHubTest {
protected:
    void SetUp() override {
        // The repository folder is filled before it is served, and serving points the registry
        // address at the fake hub, so the loads in these tests ask that hub.
        testsupport::vad::writeSileroModel(repo.path());
        serve(Repo::vad);
    }
};

TEST_F(VadLoadingTest, LoadsTheModelUnderTheBaseDirectory) {
    struct Case {
        std::optional<fs::path> base;
        fs::path models;
    };
    // The two cases use different folders, so the second cannot find the first one's files and has
    // to download as well. Without a base directory the model goes under the user's data folder.
    for (const auto& c : std::vector<Case>{{home.path() / "engine", home.path() / "engine/Models/silero-vad"},
                                           {std::nullopt, home.dataHome() / "Norvox/Models/silero-vad"}}) {
        log.clear();
        // Atomic, so the count holds whichever thread calls the handler.
        std::atomic<int> progress{0};
        VadLoadOptions options;
        options.progressHandler = [&](const DownloadProgress&) { ++progress; };
        const auto vad = VadManager::load(VadConfig::defaultValue(), c.base, options);
        EXPECT_TRUE(vad->isAvailable());
        EXPECT_TRUE(fs::exists(c.models / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / "coremldata.bin"));
        EXPECT_GT(progress.load(), 0);
        EXPECT_TRUE(log.contains("VAD model loaded successfully"));
        EXPECT_EQ(log.messagesContaining("VAD system initialized in ").size(), 1u);
        // This message belongs to construction from a model the caller supplies; a load must
        // report itself differently.
        EXPECT_FALSE(log.contains("VAD initialized with provided model"));
        EXPECT_EQ(vad->processChunk(testsupport::vad::chunksScoring({0.9f})).probability, 0.9f);
    }
}

TEST_F(VadLoadingTest, AHubFailureComesOutOfTheLoad) {
    // The base folder holds no model from an earlier load, so there is nothing to fall back on and
    // the error has to reach the caller.
    EXPECT_ANY_THROW(VadManager::load(VadConfig::defaultValue(), home.path() / "engine", offlineSet));
}

} // namespace
} // namespace norvox
