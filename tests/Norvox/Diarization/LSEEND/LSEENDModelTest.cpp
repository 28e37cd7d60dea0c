/*
 * Checks the model side of the diarizer: decoding the geometry from a bundle's config, refusing
 * bad configs and badly sized inputs, and running predictions on a small fake model. An input owns
 * the feature, mask, state and output arrays; it is loaded, then handed to the model, which
 * returns the probabilities after the warm-up frames and leaves the new state in the input. The
 * fake raises every state element by one per prediction, so the tests read the state as a counter
 * of the predictions it has been through. This shows whether a state was updated in place, copied,
 * reset or reached by two threads at once.
 */
#include "Norvox/Diarization/LSEEND/LSEENDModel.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDError.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDInput.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDMetadata.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDState.hpp"
#include "tests/Norvox/Diarization/LSEEND/LSEENDErrors.hpp"
#include "tests/support/LSEENDFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <thread>

using lseendtest::lseendErrorOf;
using norvox::LSEENDError;
using norvox::LSEENDInput;
using norvox::LSEENDMetadata;
using norvox::LSEENDModel;
using norvox::LSEENDState;
using platform::coreml::MLComputeUnits;
using testsupport::lseend::smallConfig;
using testsupport::lseend::smallMetadata;

namespace {

// Every element of every state tensor, which the fake advances by one per prediction.
std::vector<double> stateValues(const LSEENDState& state) {
    std::vector<double> values;
    for (const auto& tensor : state.tensors()) {
        for (std::int64_t i = 0; i < tensor->count(); ++i)
            values.push_back(tensor->value(i));
    }
    return values;
}

// An empty state counts as a mismatch, because all_of is true on an empty range and would let the
// check pass without comparing anything. Exact comparison works since the fake counts in whole
// numbers.
bool stateIs(const LSEENDState& state, double value) {
    const auto values = stateValues(state);
    return !values.empty() && std::all_of(values.begin(), values.end(), [&](double v) { return v == value; });
}

// The length is the exact one loadInputs demands: one value per mel band for each mel frame,
// context included.
std::vector<float> silence(const LSEENDMetadata& m) {
    return std::vector<float>(static_cast<std::size_t>(m.melFrames() * m.nMels), 0.0f);
}

// Zeros lead and mark the warm-up frames, ones mark the frames to keep. The number of zeros must
// not exceed the total, or the fill runs past the end.
std::vector<float> mask(std::int64_t zeros, std::int64_t total) {
    std::vector<float> values(static_cast<std::size_t>(total), 1.0f);
    std::fill_n(values.begin(), zeros, 0.0f);
    return values;
}

// Every test gets its own temporary directory, removed with the fixture. Repeated loads within a
// test write to the same path, so each one replaces the bundle of the load before.
class LSEENDModelTest : public ::testing::Test {
protected:
    std::shared_ptr<LSEENDModel> load(const testsupport::lseend::LSEENDFakeSpec& spec = {}) {
        return std::make_shared<LSEENDModel>(testsupport::lseend::writeLSEENDModel(dir.path(), spec),
                                             MLComputeUnits::cpuOnly);
    }
    testsupport::TempDir dir;
};

} // namespace

TEST(LSEENDMetadata, DecodesSnakeCaseKeysAndDerivesSizes) {
    const auto m = smallMetadata();
    EXPECT_EQ(m.chunkSize, 10);
    EXPECT_EQ(m.encNLayers, 1);
    EXPECT_EQ(m.convKernelSize, 3);
    EXPECT_FLOAT_EQ(m.frameDurationSeconds, 0.1f);
    EXPECT_EQ(m.melFrames(), 105);
    EXPECT_EQ(m.headDim(), 4);
    EXPECT_EQ(LSEENDMetadata::decode(m.encode()), m); // field names as keys read back unchanged

    // The FFT size is the window rounded up to a power of two: 400 becomes 512, while 512 and 1
    // are powers already and stay. An empty window gives 0.
    for (auto [window, fft] : {std::pair{400, 512}, {512, 512}, {1, 1}, {200, 256}, {0, 0}}) {
        auto sized = m;
        sized.winLength = window;
        EXPECT_EQ(sized.nFFT(), fft) << window;
    }
}

TEST(LSEENDMetadata, RefusesMissingMistypedAndEmptySizesNamingTheKey) {
    // Each case changes a single key of a config that is otherwise valid, so the refusal can only
    // come from that key.
    struct Case {
        const char* key;
        std::optional<std::string> value; // none: the key is removed
        const char* named;
    };
    // Most entries break a key by itself: zero, negative, missing, a string, a fraction, or too
    // large for a signed 64-bit integer. The two values of 16777216 are whole and positive, and
    // are refused for the size derived from them, so the message names that size and not the key.
    const Case cases[] = {
        {"n_heads", "0", "n_heads"},
        {"chunk_size", "-1", "chunk_size"},
        {"subsampling", "0", "subsampling"},
        {"hop_length", "0", "hop_length"},
        {"win_length", "0", "win_length"},
        {"n_mels", "-3", "n_mels"},
        {"sample_rate", "0", "sample_rate"},
        {"max_speakers", "0", "max_speakers"},
        {"context_size", "-1", "context_size"},
        {"n_heads", "16", "n_heads"}, // more heads than units: no head dimension
        {"subsampling", "16777216", "samples per chunk"},
        {"conv_delay", "16777216", "closing silence"},
        {"chunk_size", std::nullopt, "missing key chunk_size"},
        {"max_speakers", "\"4\"", "max_speakers"},
        {"chunk_size", "10.5", "chunk_size"},
        {"chunk_size", "1e30", "chunk_size"},
        {"sample_rate", "18446744073709551615", "sample_rate"},
        {"frame_duration_seconds", "0", "frame_duration_seconds"},
        {"frame_duration_seconds", "-0.1", "frame_duration_seconds"},
    };
    for (const auto& c : cases) {
        const auto error = lseendErrorOf([&] { LSEENDMetadata::decode(smallConfig(2, c.key, c.value)); });
        EXPECT_EQ(error.errorCase(), LSEENDError::Case::initializationFailed) << c.key;
        EXPECT_NE(error.text().find(c.named), std::string::npos) << error.text();
    }
    // Text that is no JSON and JSON that is no object must both surface as an LSEENDError. The
    // helper catches nothing else, so an exception of the JSON parser would escape and fail the
    // test.
    for (const char* text : {"", "{", "[1, 2]", "null", "{\"chunk_size\": 10,}"}) {
        EXPECT_EQ(lseendErrorOf([&] { LSEENDMetadata::decode(text); }).errorCase(),
                  LSEENDError::Case::initializationFailed)
            << text;
    }
}

// what() gives only the name of the case, and the details have to be read through text().
TEST(LSEENDError, NamesItsCaseAndCarriesTheTextAsAField) {
    const auto error = LSEENDError::invalidInputSize("Input size mismatch: new=9 expected=10");
    EXPECT_STREQ(error.what(), "LSEENDError.invalidInputSize");
    EXPECT_EQ(error.text(), "Input size mismatch: new=9 expected=10");
    EXPECT_STREQ(LSEENDError::notInitialized().what(), "LSEENDError.notInitialized");
}

TEST_F(LSEENDModelTest, BundlesWithoutAUsableConfigFailToLoad) {
    using Config = std::optional<std::optional<std::string>>;
    // An outer optional that holds an empty inner one asks for a bundle with no config at all,
    // which is how the first case gets its message. The other two write a config that is present
    // but unusable.
    struct Case {
        Config config;
        const char* text;
    };
    const Case cases[] = {
        {Config(std::optional<std::string>()), "No `config` found in model metadata"},
        {Config(std::string("{not json")), "malformed JSON"},
        {Config(smallConfig(2, "n_heads", "0")), "n_heads"},
    };
    for (const auto& c : cases) {
        const auto error = lseendErrorOf([&] { load({.config = c.config}); });
        EXPECT_EQ(error.errorCase(), LSEENDError::Case::initializationFailed);
        EXPECT_NE(error.text().find(c.text), std::string::npos) << error.text();
    }
}

// Three leading zeros in a mask of 10 leave 7 frames, and with four speakers 7 * 4 = 28
// probabilities.
TEST_F(LSEENDModelTest, WarmUpFramesComeFromTheMaskAndAreDropped) {
    auto model = load();
    const auto& m = model->metadata();
    LSEENDInput input(m);
    input.loadInputs(silence(m), mask(3, m.chunkSize));
    EXPECT_EQ(input.warmupFrames(), 3);
    EXPECT_EQ(model->predict(input).size(), static_cast<std::size_t>(7 * m.maxSpeakers));

    // This mask has no zeros, so the warm-up of a whole chunk can come only from the explicit
    // third argument, which takes precedence. With every frame dropped, the result is empty and
    // not an error.
    input.loadInputs(silence(m), mask(0, m.chunkSize), m.chunkSize);
    EXPECT_TRUE(model->predict(input).empty());
}

TEST_F(LSEENDModelTest, AShortMaskIsRefusedBeforeTheFeaturesAreTouched) {
    const auto m = smallMetadata();
    LSEENDInput input(m);
    auto marked = silence(m);
    // A marker in the features already loaded. If it survives the refused call, the mask size was
    // checked before the new features were written, and a failed load leaves the old ones in
    // place.
    marked[5] = 42;
    input.loadInputs(marked, mask(0, m.chunkSize));

    const auto error = lseendErrorOf([&] { input.loadInputs(silence(m), mask(0, m.chunkSize - 1)); });
    EXPECT_EQ(error.errorCase(), LSEENDError::Case::invalidInputSize);
    EXPECT_EQ(error.text(), "Input size mismatch: new=9 expected=10");
    EXPECT_EQ(input.melFeatures()->value(5), 42);

    const auto features = lseendErrorOf([&] { input.loadInputs(std::vector<float>(3), mask(0, m.chunkSize)); });
    EXPECT_EQ(features.text(), "Input size mismatch: new=3 expected=" + std::to_string(m.melFrames() * m.nMels));
}

TEST_F(LSEENDModelTest, ProbabilitiesAreReadFromThePaddedBackingRows) {
    auto model = load();
    const auto& m = model->metadata();
    LSEENDInput input(m);
    // A row of four probabilities occupies 16 slots, so frame 1 starts at slot 16 and not at 4.
    // Reading the backing as one dense run would return padding as probabilities.
    EXPECT_EQ(input.outputProbs()->strides()[1], 16); // four speakers padded to a tile of 16
    // A loud band 1 (speaker 0's tone band is not 1) and silence elsewhere.
    auto features = silence(m);
    for (std::int64_t f = 0; f < m.melFrames(); ++f)
        features[static_cast<std::size_t>(f * m.nMels + 1)] = 9;
    input.loadInputs(features, mask(0, m.chunkSize));
    const auto probs = model->predict(input);
    ASSERT_EQ(probs.size(), static_cast<std::size_t>(m.chunkSize * m.maxSpeakers));
    // The returned vector is dense, so frame 1 of speaker 2 is element 1 * 4 + 2 = 6, while the
    // indexed read on the right goes through the strides of the backing.
    for (std::int64_t f = 0; f < m.chunkSize; ++f) {
        for (std::int64_t k = 0; k < m.maxSpeakers; ++k)
            EXPECT_FLOAT_EQ(probs[static_cast<std::size_t>(f * m.maxSpeakers + k)],
                            static_cast<float>(input.outputProbs()->value({0, f, k})));
    }
    EXPECT_LT(probs[0], 0.01f); // silence: nobody
}

TEST_F(LSEENDModelTest, EachPredictionAdvancesTheStateInPlaceAndACopyContinues) {
    auto model = load();
    const auto& m = model->metadata();
    LSEENDInput input(m);
    // Holds the tensor pointers, not their values. Comparing them later shows whether the state
    // still lives in the same tensors.
    const auto tensorsBefore = input.state().tensors();
    input.loadInputs(silence(m), mask(0, m.chunkSize));
    model->predict(input);
    // Taken after one prediction. Two more bring the input to 3 while the copy must stay at 1,
    // which fails if the two share storage.
    auto copy = input.state().copy();
    model->predict(input);
    model->predict(input);
    EXPECT_TRUE(stateIs(input.state(), 3));
    EXPECT_EQ(input.state().tensors(), tensorsBefore); // the same tensors, updated where they lie
    EXPECT_TRUE(stateIs(copy, 1));

    // Fetched before the move, since the copy gives up its tensors to the input on the next line.
    const auto copyTensors = copy.tensors();
    input.setState(std::move(copy));
    // The input continues from the copy's 1 and not from its own 3, hence 2. The output
    // destinations must follow the new state as well, or the results would land in the old
    // tensors.
    model->predict(input);
    EXPECT_TRUE(stateIs(input.state(), 2));
    EXPECT_EQ(input.state().tensors(), copyTensors); // the outputs landed in the copy's tensors

    // This form of copy writes into a state that already exists.
    LSEENDState other(m);
    input.state().copy(other);
    EXPECT_TRUE(stateIs(other, 2));
    input.resetState();
    EXPECT_TRUE(stateIs(input.state(), 0));
}

// Two threads share one model but each has its own input, so the model alone has to keep the
// predictions apart.
TEST_F(LSEENDModelTest, PredictionsFromTwoThreadsOnOneModelRunOneAfterTheOther) {
    // The fake sleeps inside each prediction and adds 1000 to the state of one that overlapped another.
    testsupport::lseend::LSEENDFakeSpec spec;
    // The sleep holds each prediction open long enough for an unserialised second one to run into
    // it.
    spec.overlapProbeMicroseconds = 300;
    auto model = load(spec);
    const auto& m = model->metadata();
    constexpr int rounds = 20;
    std::vector<std::unique_ptr<LSEENDInput>> inputs;
    for (int t = 0; t < 2; ++t) {
        inputs.push_back(std::make_unique<LSEENDInput>(m));
        inputs.back()->loadInputs(silence(m), mask(0, m.chunkSize));
    }
    std::vector<std::thread> threads;
    threads.reserve(inputs.size());
    for (auto& input : inputs) {
        // The captured reference names the element of the inputs vector and not the loop variable,
        // so it stays valid after the iteration. The vector must not grow or go away before the
        // threads are joined.
        threads.emplace_back([&model, &input] {
            for (int i = 0; i < rounds; ++i)
                model->predict(*input);
        });
    }
    // Both threads must have finished before the states are read from this one.
    for (auto& thread : threads)
        thread.join();
    // Exactly 20 means that every round was counted and none overlapped, as a single overlap would
    // lift the state above 1000.
    for (const auto& input : inputs)
        EXPECT_TRUE(stateIs(input->state(), rounds));
}
