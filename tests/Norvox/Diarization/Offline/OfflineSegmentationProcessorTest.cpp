/*
 * Runs the segmentation step on fake models written to a temporary folder and checks how audio is
 * cut into windows, batched, fed to the model and decoded into speaker weights and
 * log-probabilities. The audio is 16 kHz; windows are 10 s long (160000 samples) and start every 2
 * s (32000 samples), with up to 32 in a batch. Most tests go through the fixture's run or failure
 * helpers, which load a model built from a spec and process the samples. Tests that look at single
 * predictions register their own model kind first and then name it in the spec.
 */
#include "Norvox/Diarization/Offline/OfflineSegmentationProcessor.hpp"

#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/DiarizationFakes.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/OfflineDiarizationFakes.hpp"
#include "tests/support/SpeakerTones.hpp"
#include "tests/support/StderrCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <set>

namespace norvox {
namespace {

using testsupport::diarization::OfflineSegmentationSpec;
using testsupport::diarization::RecordingKind;
using testsupport::diarization::speakerTones;

class OfflineSegmentationProcessorTest : public ::testing::Test {
protected:
    // Each call writes to a new numbered folder, so a test can load several models without one
    // overwriting another.
    std::shared_ptr<platform::coreml::MLModel> model(const OfflineSegmentationSpec& spec = {}) {
        const auto folder = bundles.path() / std::to_string(written_++);
        return platform::coreml::MLModel::load(testsupport::diarization::writeOfflineSegmentationModel(folder, spec));
    }
    // The sample source and the model are temporaries that live until process returns, so the
    // returned output is all that a test may use afterwards.
    SegmentationOutput run(const std::vector<float>& samples, const OfflineSegmentationSpec& spec = {},
                           const OfflineSegmentationProcessor::ChunkHandler& handler = {}) {
        return processor.process(ArrayAudioSampleSource(samples), *model(spec), OfflineDiarizerConfig::defaultValue(),
                                 handler);
    }
    // Only an OfflineDiarizationError is turned into text; another exception escapes and fails the
    // test. The fixed text for a run without an error makes a missing refusal show up as a plain
    // string mismatch.
    std::string failure(const std::vector<float>& samples, const OfflineSegmentationSpec& spec) {
        try {
            run(samples, spec);
        } catch (const OfflineDiarizationError& error) {
            return error.what();
        }
        return "no error";
    }

    // Members are built in this order and destroyed in reverse, so the model folders and the log
    // capture outlive the processor.
    testsupport::TempDir bundles;
    testsupport::LogCapture log;
    OfflineSegmentationProcessor processor;

private:
    int written_ = 0;
};

TEST_F(OfflineSegmentationProcessorTest, WindowsStartEveryStepUntilTheEnd) {
    struct Case {
        std::size_t samples;
        std::vector<double> offsets;
    };
    // A window starts at each step that still lies inside the audio, even if most of it is
    // padding. 160000 samples hold the starts 0 to 128000, which is five windows; 168000 also
    // reach the start at 160000, offset 10 s; a single sample still gets one window.
    for (const auto& c : std::vector<Case>{{160000, {0, 2, 4, 6, 8}}, {168000, {0, 2, 4, 6, 8, 10}}, {1, {0}}}) {
        const auto output = run(std::vector<float>(c.samples, 0.0f));
        EXPECT_EQ(output.chunkOffsets, c.offsets);
        EXPECT_EQ(output.numChunks, static_cast<std::int64_t>(c.offsets.size()));
        EXPECT_EQ(output.storedLogProbWindows(), static_cast<std::int64_t>(c.offsets.size()));
        EXPECT_EQ(output.storedWeightWindows(), static_cast<std::int64_t>(c.offsets.size()));
        EXPECT_EQ(output.numFrames, 589);
        EXPECT_EQ(output.numSpeakers, 3);
        EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589);
    }
    // Empty audio has no window to start and is reported as an error, not as an output with zero
    // chunks.
    EXPECT_THROW(run({}), OfflineDiarizationError);
}

TEST_F(OfflineSegmentationProcessorTest, PowersetClassesGiveTheirSpeakersAndLogProbabilities) {
    // Speakers 0 and 1 together, then all three, then silence.
    const auto audio =
        speakerTones({{0, 0.0, 3.0}, {1, 0.0, 3.0}, {0, 3.5, 6.5}, {1, 3.5, 6.5}, {2, 3.5, 6.5}}, 10.0).samples;
    // The ninth class has no speaker set of its own. The speaker weights must come out the same
    // with it, while the log-probability row keeps all nine values.
    for (const bool nine : {false, true}) {
        // Clearing the log ties the warning check at the end to this round alone.
        log.clear();
        const auto output = run(audio, {.classes = nine ? 9 : 8, .nineClasses = nine});
        const auto window = output.speakerWeightRows(0);
        // Truncates to the frame that contains the time: 1.5 s / (10 / 589) = 88.35 gives frame
        // 88.
        const auto frameAt = [&](double seconds) { return static_cast<std::size_t>(seconds / output.frameDuration); };
        EXPECT_EQ(window[frameAt(1.5)], (std::vector<float>{1, 1, 0}));
        EXPECT_EQ(window[frameAt(5.0)], (std::vector<float>{1, 1, 1}));
        EXPECT_EQ(window[frameAt(8.5)], (std::vector<float>{0, 0, 0}));
        const auto logRow = output.logProbsOf(0, static_cast<std::int64_t>(frameAt(1.5)));
        ASSERT_EQ(logRow.size(), nine ? 9u : 8u);
        double total = 0;
        for (const auto v : logRow)
            total += std::exp(v);
        // Exponentials that add up to 1 show that the model's raw scores were normalised over all
        // classes of the frame.
        EXPECT_NEAR(total, 1.0, 1e-5);
        // Class 4 stands for speakers 0 and 1 together. The expected value is the log-softmax of a
        // score of 4 among zeros: with 8 classes 4 - log(54.6 + 7) = -0.121, with 9 classes 4 -
        // log(54.6 + 8) = -0.137.
        EXPECT_NEAR(logRow[4], 4.0 - std::log(std::exp(4.0) + static_cast<double>(logRow.size()) - 1), 1e-5);
        EXPECT_EQ(log.contains("Segmentation model returned 9 classes but only 8 powerset entries available"), nine);
    }
}

TEST_F(OfflineSegmentationProcessorTest, AStopEndsTheDeliveriesButNotTheRun) {
    int calls = 0;
    // The handler stops at the first chunk, so it must be called once only, yet all five windows
    // of the 10 s still reach the returned output.
    const auto output = run(std::vector<float>(160000, 0.0f), {}, [&](const SegmentationChunk& chunk) {
        ++calls;
        EXPECT_EQ(chunk.chunkIndex, 0);
        EXPECT_EQ(chunk.speakerWeights.size(), 589u);
        return SegmentationChunkContinuation::stop;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(output.numChunks, 5);
}

TEST_F(OfflineSegmentationProcessorTest, OutputsAreFoundByNameOrRefusedNamingThem) {
    EXPECT_EQ(run(std::vector<float>(32000, 0.0f), {.output = "log_prob"}).numChunks, 1);
    // An output without a window dimension is accepted here because there is a single window. The
    // same model is refused below, where [589, 8] would have to hold five.
    EXPECT_EQ(run(std::vector<float>(1, 0.0f), {.perWindowRank = false}).numChunks, 1);
    struct Case {
        OfflineSegmentationSpec spec;
        std::string description;
    };
    // The messages are compared in full, since they have to name what the model did return: the
    // available outputs, or the type and shape that did not fit.
    const std::vector<Case> cases{
        {{.arrayOutput = false},
         "Processing failed: Segmentation model missing expected multiarray output. Available: [\"segments\"]"},
        {{.perWindowRank = false},
         "Processing failed: Segmentation output float32 [589, 8] does not hold 5 windows of frames and classes"},
        {{.frames = 0},
         "Processing failed: Segmentation output float32 [5, 0, 8] does not hold 5 windows of frames and classes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(std::vector<float>(160000, 0.0f), c.spec), c.description);
}

TEST_F(OfflineSegmentationProcessorTest, ABatchOfOtherFramesThanTheFirstIsRefused) {
    // A model declaring any frame count gives 589 for full batches and 588 for the last partial
    // one: every window must have one length.
    using namespace platform::coreml;
    // The kind is registered only while this object lives, so it must stay in scope until the
    // model has been loaded and run.
    const MLModelKindRegistry::ScopedRegistration shrinking(
        "offline.test.shrinking", MLFunctionKind::withPredict([](const MLKernelCall& call) -> MLKernelOutputs {
            const auto windows = call.inputArray("audio").shape().front();
            // 66 s of audio give 33 windows, so the second batch holds one window and gets 588
            // frames. The leading dimension follows the batch, which leaves the frame count as the
            // only thing that differs from the first batch.
            const MLMultiArray::Shape shape{windows, windows == 32 ? 589 : 588, 8};
            return {{"segments", MLFeatureValue(std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32))}};
        }));
    EXPECT_EQ(
        failure(std::vector<float>(std::size_t{66} * 16000, 0.0f), {.frames = -1, .kind = "offline.test.shrinking"}),
        "Processing failed: Segmentation output float32 [1, 588, 8] changed from 589 frames of 8 classes");
}

TEST_F(OfflineSegmentationProcessorTest, EachPredictionButTheWarmUpIsMarkedAsAnInterval) {
    RecordingKind recorder("offline.test.marked", "offline.fake.segmentation");
    std::vector<std::string> events;
    // The callback holds references to the recorder and the event list, so both are declared
    // before this processor and outlive it. Adding the prediction count to each event shows where
    // a call falls relative to the interval.
    OfflineSegmentationProcessor marked(Signposter([&](std::string_view name, Signposter::Edge edge) {
        events.push_back(std::string(edge == Signposter::Edge::begin ? "begin " : "end ") + std::string(name) +
                         " after " + std::to_string(recorder.predictions()) + " calls");
    }));
    // 33 windows: a batch of 32, then one of 1.
    marked.process(ArrayAudioSampleSource(std::vector<float>(std::size_t{66} * 16000, 0.0f)),
                   *model({.kind = "offline.test.marked"}), OfflineDiarizerConfig::defaultValue());
    // The first interval opens after one call, so the warm-up has already finished outside it. The
    // count then rises by one between each begin and its end, so every interval encloses exactly
    // one prediction.
    EXPECT_EQ(events, (std::vector<std::string>{"begin Segmentation Model Prediction after 1 calls",
                                                "end Segmentation Model Prediction after 2 calls",
                                                "begin Segmentation Model Prediction after 2 calls",
                                                "end Segmentation Model Prediction after 3 calls"}));
}

TEST_F(OfflineSegmentationProcessorTest, ShiftedWindowsHoldWhatAFullRefillWould) {
    RecordingKind recorder("offline.test.recording", "offline.fake.segmentation", true);
    std::vector<float> samples(std::size_t{66} * 16000);
    // The added 0.001 keeps every sample above zero, so real audio cannot be mistaken for padding.
    // The pattern repeats every 9973 samples, which does not divide the step of 32000, so a window
    // shifted by a wrong number of steps shows different values.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i % 9973) / 9973.0f + 0.001f;
    const testsupport::diarization::CountingSampleSource source(samples);
    // Must be in place before process runs, because the timings line is looked up in what was
    // written to stderr during that call.
    testsupport::StderrCapture stderrCapture;
    const auto output =
        processor.process(source, *model({.kind = "offline.test.recording"}), OfflineDiarizerConfig::defaultValue());
    EXPECT_EQ(output.numChunks, 33);
    // Allows the length of the audio plus one window, 1216000 samples. Reading each of the 33
    // windows in full would ask for 5280000, so overlapping samples have to be carried over from
    // the window before.
    EXPECT_LE(source.samplesRead(), static_cast<std::int64_t>(samples.size()) + 160000);
    EXPECT_NE(stderrCapture.text().find("[Profiling] Segmentation timings: windows=33 "), std::string::npos);

    const auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 3u); // the warm-up, 32 windows, 1 window
    std::set<const void*> arrays;
    // Starts at 1 to skip the warm-up, whose input is not taken from the audio windows compared
    // here.
    for (std::size_t call = 1; call < calls.size(); ++call) {
        arrays.insert(calls[call].storage.at("audio"));
        const auto& fed = calls[call].values.at("audio");
        const auto windows = fed.size() / 160000;
        for (std::size_t w = 0; w < windows; ++w) {
            // Turns the batch and the position in it into a place in the audio. The only window of
            // the second batch is number 32 and starts at sample 1024000, so its first 32000
            // values are audio and the rest must be zero.
            const auto start = ((call - 1) * 32 + w) * 32000;
            // Checking every 997th sample gives 161 spread over each window, enough to notice a
            // misplaced shift without comparing all 160000.
            for (std::size_t i = 0; i < 160000; i += 997) {
                const float expected = start + i < samples.size() ? samples[start + i] : 0.0f;
                ASSERT_EQ(fed[w * 160000 + i], expected) << "window " << (call - 1) * 32 + w << " sample " << i;
            }
        }
    }
    // The two batches must use separate arrays. With shared storage the set would hold a single
    // address.
    EXPECT_EQ(arrays.size(), 2u);
}

} // namespace
} // namespace norvox
