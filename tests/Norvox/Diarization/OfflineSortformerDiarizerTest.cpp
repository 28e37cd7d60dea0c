/*
 * Drives the offline Sortformer diarizer with fake models that record their calls, from raw audio
 * to the finished timeline. The recorded mel lengths show how long audio is cut into windows, and
 * marked or renumbered outputs show how overlapping windows are averaged and their speakers
 * matched. Other tests cover errors, replacing the models during a run and loading them from a
 * fake hub.
 */
#include "Norvox/Diarization/OfflineSortformerDiarizer.hpp"

#include "Norvox/Diarization/DiarizationDER.hpp"
#include "Norvox/Diarization/DiarizerTimelineError.hpp"
#include "Norvox/Diarization/SortformerError.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/DiarizationFakes.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/OfflineSortformerFakes.hpp"
#include "tests/support/SpeakerTones.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <string>
#include <vector>

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;
using testsupport::diarization::OfflineSortformerSpec;
using testsupport::diarization::RecordingKind;
using testsupport::diarization::speakerTones;

// Samples whose mel front end gives `frames` frames: (A + 112) / 160 + 1 = frames.
std::vector<float> silenceOfFrames(std::int64_t frames) {
    return std::vector<float>(static_cast<std::size_t>((frames - 1) * 160 - 112), 0.0f);
}

// A timeline's finalized segments as a hypothesis for DiarizationDER.
std::vector<DERSpeakerSegment> timelineHypothesis(const DiarizerTimeline& timeline) {
    std::vector<DERSpeakerSegment> segments;
    // The slot index goes into the name, so segments of different speakers stay apart when they
    // are scored.
    for (const auto& [index, speaker] : timeline.speakers()) {
        for (const auto& segment : speaker->finalizedSegments())
            segments.push_back({"slot" + std::to_string(index), segment.startTime(), segment.endTime()});
    }
    return segments;
}

// A diarizer over the fake whole-file model, whose calls are recorded.
class OfflineSortformerDiarizerTest : public ::testing::Test {
protected:
    // Each call writes its model into a new numbered folder, so several diarizers can live in one
    // test. The kind decides which recorder sees the calls; diarizers of the same kind share one,
    // so tests compare counts before and after.
    std::unique_ptr<OfflineSortformerDiarizer>
    diarizer(OfflineSortformerSpec spec = {}, OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
             const std::string& kind = "offline.test.sortformer") {
        spec.kind = kind;
        const auto path =
            testsupport::diarization::writeOfflineSortformerModel(models.path() / std::to_string(written_++), spec);
        auto made = std::make_unique<OfflineSortformerDiarizer>(config);
        made->initialize(path, MLComputeUnits::cpuOnly);
        return made;
    }
    // Returns one entry per model call, in call order and over the whole test, not just for the
    // latest diarizer.
    std::vector<std::int64_t> melLengths() const {
        std::vector<std::int64_t> lengths;
        for (const auto& call : lengthRecorder.calls())
            lengths.push_back(static_cast<std::int64_t>(call.values.at("mel_length").at(0)));
        return lengths;
    }

    testsupport::TempDir models;
    testsupport::LogCapture log;
    RecordingKind recorder{"offline.test.sortformer", "offline.fake.sortformer"};
    // Records the input values too (kind "offline.test.lengths").
    RecordingKind lengthRecorder{"offline.test.lengths", "offline.fake.sortformer", true};

private:
    int written_ = 0;
};

TEST_F(OfflineSortformerDiarizerTest, RunsNeedModelsAndEmptyAudioCallsNoModel) {
    OfflineSortformerDiarizer bare;
    EXPECT_FALSE(bare.isAvailable());
    try {
        bare.processComplete(std::vector<float>(16000, 0.0f));
        FAIL() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_STREQ(error.what(), "Sortformer diarizer not initialized. Call initialize() first.");
    }
    const auto loaded = diarizer();
    EXPECT_TRUE(loaded->isAvailable());
    const auto empty = loaded->processComplete(std::vector<float>{}, 44100.0);
    EXPECT_EQ(empty->numFrames(), 0);
    EXPECT_FALSE(empty->hasSegments());
    EXPECT_EQ(empty->numFinalizedFrames(), 0);
    // Still zero after a successful initialize, so loading makes no prediction of its own.
    EXPECT_EQ(recorder.predictions(), 0);

    // Audio at another rate is resampled to 16 kHz first; 16 kHz audio is taken as it is.
    const auto lengths = diarizer({}, OfflineSortformerConfig::offlineV2_1(), "offline.test.lengths");
    lengths->processComplete(std::vector<float>(80000, 0.0f), 16000.0);
    lengths->processComplete(std::vector<float>(40000, 0.0f), 8000.0);
    ASSERT_EQ(melLengths().size(), 2u);
    // (80000 + 112) / 160 is 500 in whole numbers, plus 1 gives 501. The resampled 40000 samples
    // may end up slightly off 80000, hence the tolerance of one frame below.
    EXPECT_EQ(melLengths()[0], 501);
    EXPECT_NEAR(static_cast<double>(melLengths()[1]), 501.0, 1.0);
}

TEST_F(OfflineSortformerDiarizerTest, ALocalPackageIsCompiledBeforeItLoads) {
    const auto package =
        testsupport::diarization::writeOfflineSortformerModel(models.path() / "package", {.asPackage = true});
    ASSERT_EQ(package.extension(), ".mlpackage");
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(package, MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(log.messagesContaining("Loaded offline Sortformer model in ").size(), 1u);
    // The log shows the number behind the enumerator, which is 1 for cpuAndGPU.
    EXPECT_TRUE(log.contains("s (computeUnits=1)"));
    // One output frame stands for 8 mel frames, rounded up: 1001 / 8 gives 126.
    EXPECT_EQ(diarizer.processComplete(silenceOfFrames(1001))->numFinalizedFrames(), 126);
}

TEST_F(OfflineSortformerDiarizerTest, WindowsAdvanceByTheHopUntilOneReachesTheEnd) {
    // A window holds 3072 mel frames, or 384 output frames. An overlap of 100 gives a hop of (384
    // - 100) * 8 = 2272, so 4001 frames leave 1729 for the second window. With exactly 3072 frames
    // a second window of 800 still runs, because the loop ends only at a window with fewer than
    // 3072 frames left; it adds no output frames. A negative overlap counts as 0, so the hop is
    // 3072 and 929 frames remain.
    const struct {
        std::string name;
        std::int64_t melFrames;
        std::int64_t overlap;
        std::vector<std::int64_t> melLengths; // per window
        std::int64_t outputFrames;
    } cases[] = {
        {"10 s", 1001, 100, {1001}, 126},
        {"40 s", 4001, 100, {3072, 1729}, 501},
        {"exactly one window", 3072, 100, {3072, 800}, 384},
        {"negative overlap", 4001, -5, {3072, 929}, 501},
    };
    for (const auto& c : cases) {
        // Without this, a message from an earlier case could satisfy the check below.
        log.clear();
        const auto before = lengthRecorder.calls().size();
        const auto timeline =
            diarizer({}, {OfflineSortformerConfig::ModelPrecision::fp16, c.overlap}, "offline.test.lengths")
                ->processComplete(silenceOfFrames(c.melFrames));
        auto lengths = melLengths();
        // The recorder is shared by the cases, so the calls of earlier ones are dropped first.
        lengths.erase(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(lengths, c.melLengths) << c.name;
        EXPECT_EQ(timeline->numFinalizedFrames(), c.outputFrames) << c.name;
        EXPECT_TRUE(log.contains("Offline diarization: " + std::to_string(c.melLengths.size()) + " window(s), " +
                                 std::to_string(c.outputFrames) + " frames"))
            << c.name;
    }
    // An overlap of 1000 is limited to 383 output frames: windows advance by 8 mel frames.
    const auto before = recorder.predictions();
    diarizer({}, {OfflineSortformerConfig::ModelPrecision::fp16, 1000})->processComplete(silenceOfFrames(4001));
    EXPECT_EQ(recorder.predictions() - before, 118); // starts 0, 8, ..., 936, the first under 3072 from the end
    // Ten minutes take 27 windows.
    const auto tenMinutes = recorder.predictions();
    diarizer()->processComplete(std::vector<float>(std::size_t{600} * 16000, 0.0f));
    // The audio gives 60001 mel frames. At a hop of 2272 window 25 starts with 3201 frames left
    // and window 26 with 929, which is the first below 3072, so windows 0 to 26 run.
    EXPECT_EQ(recorder.predictions() - tenMinutes, 27);
}

TEST_F(OfflineSortformerDiarizerTest, OverlappingFramesAreAveragedAsTheWindowsCome) {
    // One speaker throughout; window k's speaking slot gives 0.1 × (k + 1).
    const auto audio = speakerTones({{0, 0.0, 40.0}}, 40.0).samples;
    // Rotation is off so that the speaker keeps slot 0 and the values show the averaging alone.
    const auto twoWindows = diarizer({.rotate = false, .markCalls = true})->processComplete(audio);
    const auto predictions = twoWindows->finalizedPredictions();
    ASSERT_EQ(predictions.size(), 501u * 4);
    // The predictions are stored frame by frame with 4 speakers each, so slot 0 of a frame is at
    // frame * 4.
    const auto speaker0 = [&](std::size_t frame) { return predictions[frame * 4]; };
    EXPECT_FLOAT_EQ(speaker0(100), 0.1f);
    EXPECT_FLOAT_EQ(speaker0(283), 0.1f);
    // The second window starts at output frame 284 and the first ends after 383. Between them the
    // value is (0.1 + 0.2) / 2 = 0.15; from 384 on only the second window counts.
    EXPECT_FLOAT_EQ(speaker0(284), 0.15f);
    EXPECT_FLOAT_EQ(speaker0(383), 0.15f);
    EXPECT_FLOAT_EQ(speaker0(384), 0.2f);
    EXPECT_FLOAT_EQ(predictions[100 * 4 + 1], 0.01f);

    // Above half a window a frame of three windows weighs (first + second) / 4 + third / 2.
    const auto threeWindows =
        diarizer({.rotate = false, .markCalls = true}, {OfflineSortformerConfig::ModelPrecision::fp16, 300})
            ->processComplete(audio);
    // Hop 84 output frames: frame 200 lies in windows 0, 1 and 2.
    EXPECT_NEAR(threeWindows->finalizedPredictions()[std::size_t{200} * 4], (0.1 + 0.2) / 4 + 0.3 / 2, 1e-6);
}

TEST_F(OfflineSortformerDiarizerTest, WindowOutputsMustHoldEveryValidFrame) {
    // 1001 mel frames make 126 valid output frames, so 126 * 4 = 504 values are needed while the
    // short model returns 100 * 4 = 400. More values than needed are fine, as the full-size output
    // in the other tests shows.
    const struct {
        std::string name;
        OfflineSortformerSpec spec;
        std::string message;
    } cases[] = {
        {"missing", {.output = "other_preds"}, "Inference failed: Missing speaker_preds"},
        {"short",
         {.outputFrames = 100},
         "Inference failed: speaker_preds holds 400 values, fewer than the 504 of 126 valid frames x 4 speakers"},
    };
    for (const auto& c : cases) {
        try {
            diarizer(c.spec)->processComplete(silenceOfFrames(1001));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.errorCase(), SortformerError::Case::inferenceFailed) << c.name;
            EXPECT_STREQ(error.what(), c.message.c_str()) << c.name;
        }
    }
}

TEST_F(OfflineSortformerDiarizerTest, AGivenTimelineConfigurationIsUsedUnchanged) {
    const auto path = testsupport::diarization::writeOfflineSortformerModel(models.path() / "three");
    // The model still returns 4 slots per frame. The timeline cuts the flat values by its own
    // speaker count, so 504 values become 168 rows of 3, while 500 cannot be divided.
    OfflineSortformerDiarizer diarizer(OfflineSortformerConfig::offlineV2_1(),
                                       DiarizerTimelineConfig::defaultValue(3, 0.08f));
    diarizer.initialize(path, MLComputeUnits::cpuOnly);
    // 126 frames of 4 slots are 168 rows of 3; 125 frames are not a whole number of rows.
    EXPECT_EQ(diarizer.processComplete(silenceOfFrames(1001))->numFinalizedFrames(), 168);
    EXPECT_THROW(diarizer.processComplete(silenceOfFrames(1000)), DiarizerTimelineError);
}

TEST_F(OfflineSortformerDiarizerTest, StitchingRecoversSpeakersTheModelRenumbersInEveryWindow) {
    // Three speakers take turns of 2.4 s, so every 8 s overlap hears all of them.
    std::vector<testsupport::diarization::ToneTurn> turns;
    // A turn starts every 2.5 s, so the three speakers come round in 7.5 s, which fits into the
    // overlap of 100 output frames at 0.08 s. The gaps of 0.1 s keep the turns from touching.
    for (double start = 0.0; start + 2.4 <= 120.0; start += 2.5)
        turns.push_back({static_cast<int>(turns.size() % 3), start, start + 2.4});
    const auto audio = speakerTones(turns, 120.0);
    const auto timeline = diarizer()->processComplete(audio.samples);
    // 12001 mel frames at a hop of 2272 take five windows, so the speakers have to be matched
    // across four overlaps.
    EXPECT_EQ(recorder.predictions(), 5);
    const auto result = DiarizationDER::compute(audio.truth, timelineHypothesis(*timeline), 0.01, 0.25);
    EXPECT_DOUBLE_EQ(result.der, 0.0);
    // The fourth slot never speaks, so it must not appear as a speaker.
    EXPECT_EQ(timeline->speakers().size(), 3u);
    // Abutting windows are never aligned: the renumbered speakers stay apart.
    const auto unaligned =
        diarizer({}, {OfflineSortformerConfig::ModelPrecision::fp16, 0})->processComplete(audio.samples);
    // Shows that the perfect score above comes from the matching: the same audio and model without
    // an overlap score badly.
    EXPECT_GT(DiarizationDER::compute(audio.truth, timelineHypothesis(*unaligned), 0.01, 0.25).der, 0.3);
}

TEST_F(OfflineSortformerDiarizerTest, AnInstallationWaitsForTheRunningRecording) {
    // A model whose prediction waits until the test lets it go.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    const platform::coreml::MLModelKindRegistry::ScopedRegistration blocking(
        "offline.test.blocking",
        platform::coreml::MLFunctionKind::withPredict(
            [&entered, released](const platform::coreml::MLKernelCall&) -> platform::coreml::MLKernelOutputs {
                // A promise can be set only once and a second call would throw. The run therefore
                // uses 1001 frames, which fit into one window, and the last run of the test
                // succeeds only if the replacement has taken over.
                entered.set_value();
                released.wait();
                return {
                    {"speaker_preds", platform::coreml::MLFeatureValue(std::make_shared<platform::coreml::MLMultiArray>(
                                          platform::coreml::MLMultiArray::Shape{1, 384, 4},
                                          platform::coreml::MLMultiArrayDataType::float32))}};
            }));
    const auto running = diarizer({}, OfflineSortformerConfig::offlineV2_1(), "offline.test.blocking");
    // Loaded up front, so the installing thread has nothing slow to do and any delay comes from
    // waiting for the run.
    const auto replacement = OfflineSortformerModels::load(
        OfflineSortformerConfig::offlineV2_1(),
        testsupport::diarization::writeOfflineSortformerModel(models.path() / "replacement"), MLComputeUnits::cpuOnly);

    std::thread run([&] { EXPECT_EQ(running->processComplete(silenceOfFrames(1001))->numFinalizedFrames(), 126); });
    // The installation must not start before the prediction has begun, or it could finish first
    // and prove nothing.
    entered.get_future().wait();
    std::atomic<bool> installed{false};
    std::thread install([&] {
        running->initialize(replacement);
        installed = true;
    });
    // Gives a faulty installation time to finish. A correct one stays blocked however long this
    // takes, so a slow machine cannot make the test fail here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must not become an ASSERT: returning early would destroy threads that can still be joined,
    // which ends the program.
    EXPECT_FALSE(installed) << "the installation did not wait for the run";
    // Has to come before the joins, since the run waits for it and the installation waits for the
    // run.
    release.set_value();
    run.join();
    install.join();
    EXPECT_TRUE(installed);
    EXPECT_EQ(running->processComplete(silenceOfFrames(1001))->numFinalizedFrames(), 126);
}

// The model of the hub's repository, downloaded into the package's models folder.
class OfflineSortformerHubTest : public hubtest::HubTest {};

TEST_F(OfflineSortformerHubTest, TheHubBundleIsDownloadedAndLoaded) {
    // The folder inside the repository has to match the v3/fp16 path that the loader requests.
    testsupport::diarization::writeOfflineSortformerModel(repo.path() / "v3/fp16");
    hub = std::make_unique<testsupport::FakeHub>();
    hub->addRepository(remotePath(Repo::sortformer), repo.path(), revision(Repo::sortformer));
    // Points the download at the local fake hub and so has to be set before the first load.
    setEnvironment("REGISTRY_URL", hub->baseUrl());
    // Without a folder of its own the call stores the bundle under the data home, as the path
    // checked below shows.
    const auto models = OfflineSortformerModels::loadFromHub(OfflineSortformerConfig::offlineV2_1(), std::nullopt,
                                                             MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.mainModel()->url(),
              home.dataHome() / "Norvox/Models/sortformer/v3/fp16/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(models.mainModel()->configuration().computeUnits(), MLComputeUnits::cpuOnly);
    EXPECT_TRUE(log.contains("Downloading offline Sortformer model: v3/fp16/SortformerOffline_v2.1.mlmodelc..."));
    OfflineSortformerDiarizer diarizer;
    diarizer.initializeFromHub(MLComputeUnits::cpuOnly);
    EXPECT_TRUE(diarizer.isAvailable());
}

} // namespace
} // namespace norvox
