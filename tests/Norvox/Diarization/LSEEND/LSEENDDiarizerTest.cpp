/*
 * Drives the streaming LS-EEND diarizer with synthetic tones and small fake models. Audio enters
 * through addAudio and process, or through processComplete for a whole recording, and leaves as
 * frames and segments on the diarizer's timeline; finalizeSession flushes what is still held back,
 * and enrollSpeaker ties a name to the slot a voice lands in. The expected numbers rest on a model
 * with four slots, 8000 samples per second and chunks of ten 0.1 s frames, with the first frames
 * dropped as warm-up. Where two runs must agree, their timelines are reduced to comparable
 * pictures. The last test fetches a model through a test hub.
 */
#include "Norvox/Diarization/LSEEND/LSEENDDiarizer.hpp"

#include "Norvox/Diarization/DiarizationDER.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDError.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "tests/Norvox/Diarization/LSEEND/LSEENDErrors.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LSEENDFakes.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/SpeakerTones.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <tuple>

using norvox::DiarizerTimeline;
using norvox::DiarizerTimelineUpdate;
using norvox::LSEENDDiarizer;
using norvox::LSEENDError;
using norvox::LSEENDModel;
using testsupport::diarization::speakerTones;
using testsupport::diarization::ToneTurn;
using testsupport::lseend::sampleRate;
namespace fs = std::filesystem;

namespace {

template <typename Call> LSEENDError::Case lseendCaseOf(Call&& call) {
    return lseendtest::lseendErrorOf(call).errorCase();
}

// Returns just the samples, at the fake model's rate, for tests that have no use for the true
// turns.
std::vector<float> tones(const std::vector<ToneTurn>& turns, double seconds) {
    return speakerTones(turns, seconds, sampleRate).samples;
}

// Two speakers taking turns, with silence between them.
const std::vector<ToneTurn> conversation{{0, 2.0, 4.0}, {1, 6.0, 8.0}, {0, 9.0, 10.5}, {1, 12.0, 13.0}};

// What a timeline says, for comparing two runs: finalized rows, and per slot its name and segments.
using Segments = std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>;
// Comparison is exact, down to each probability. Speaker ids are left out, since two diarizers
// give their speakers different ones, and so are tentative results.
struct Picture {
    std::vector<float> predictions;
    std::map<std::int64_t, std::optional<std::string>> names;
    Segments segments;
    friend bool operator==(const Picture&, const Picture&) = default;
};

Picture pictureOf(const DiarizerTimeline& timeline) {
    Picture picture{timeline.finalizedPredictions(), {}, {}};
    for (const auto& [slot, speaker] : timeline.speakers()) {
        picture.names[slot] = speaker->name();
        for (const auto& s : speaker->finalizedSegments())
            picture.segments.emplace_back(s.speakerIndex, s.startFrame, s.endFrame);
    }
    return picture;
}

// No update reads as no segments, so the results of two process calls can be compared directly; a
// test must check separately that the lists are not both empty.
Segments segmentsOf(const std::optional<DiarizerTimelineUpdate>& update) {
    Segments segments;
    if (update) {
        for (const auto& s : update->finalizedSegments)
            segments.emplace_back(s.speakerIndex, s.startFrame, s.endFrame);
    }
    return segments;
}

class LSEENDDiarizerTest : public ::testing::Test {
protected:
    // The counter gives each model its own name, since a test may load several into the same
    // folder.
    std::shared_ptr<LSEENDModel> load(const testsupport::lseend::LSEENDFakeSpec& spec = {}) {
        return std::make_shared<LSEENDModel>(
            testsupport::lseend::writeLSEENDModel(dir.path(), spec, "model" + std::to_string(++models)),
            platform::coreml::MLComputeUnits::cpuOnly);
    }
    testsupport::TempDir dir;
    int models = 0;
};

} // namespace

TEST_F(LSEENDDiarizerTest, WithoutAModelOnlyEmptyAudioAndResetsAreAccepted) {
    LSEENDDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.numSpeakers());
    // A timeline exists even before a model does, with one speaker and 0.1 s frames until a model
    // brings its own geometry.
    EXPECT_EQ(diarizer.timeline().config().numSpeakers, 1);
    EXPECT_FLOAT_EQ(diarizer.timeline().config().frameDurationSeconds, 0.1f);
    // Empty audio needs no model, whereas a single sample is already refused below.
    diarizer.addAudio({}, std::nullopt);
    diarizer.reset();
    diarizer.cleanup();
    const std::vector<float> one{0.1f};
    EXPECT_EQ(lseendCaseOf([&] { diarizer.addAudio(one, std::nullopt); }), LSEENDError::Case::notInitialized);
    EXPECT_EQ(lseendCaseOf([&] { diarizer.process(); }), LSEENDError::Case::notInitialized);
    EXPECT_EQ(lseendCaseOf([&] { diarizer.finalizeSession(); }), LSEENDError::Case::notInitialized);
    EXPECT_EQ(lseendCaseOf([&] { diarizer.processComplete(one, std::nullopt, std::nullopt, true, {}); }),
              LSEENDError::Case::notInitialized);
    EXPECT_EQ(lseendCaseOf([&] { diarizer.enrollSpeaker(one, std::nullopt, "A", false); }),
              LSEENDError::Case::notInitialized);
}

TEST_F(LSEENDDiarizerTest, AttachingAModelTakesItsGeometry) {
    // Speaker count and frame length contradict the model on purpose: attaching it must replace
    // them with 4 and 0.1 s but keep the onset threshold, which is the caller's choice.
    auto config = norvox::DiarizerTimelineConfig::defaultValue(2, 0.5f);
    config.onsetThreshold = 0.7f;
    LSEENDDiarizer diarizer(load(), config);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.targetSampleRate(), 8000);
    // The frame length is a float, and 0.1f widened to double is slightly above 0.1, so the rate
    // is a little under 10 and comparing with 10.0 would fail.
    EXPECT_DOUBLE_EQ(*diarizer.modelFrameHz(), 1.0 / double(0.1f));
    EXPECT_EQ(diarizer.numSpeakers(), 4);
    EXPECT_EQ(diarizer.timeline().config().numSpeakers, 4);
    EXPECT_FLOAT_EQ(diarizer.timeline().config().frameDurationSeconds, 0.1f);
    EXPECT_FLOAT_EQ(diarizer.timeline().config().onsetThreshold, 0.7f);
    // No audio has been queued, so there is no update and no frame is counted.
    EXPECT_FALSE(diarizer.process());
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);

    LSEENDDiarizer later;
    later.initialize(load());
    EXPECT_EQ(later.timeline().config().numSpeakers, 4);

    // A timeline put in place receives the frames; a null one is refused.
    auto own = std::make_unique<DiarizerTimeline>(norvox::DiarizerTimelineConfig::defaultValue(4, 0.1f));
    // Taken before the move; the diarizer owns the timeline afterwards, so this pointer is good as
    // long as that timeline stays in place.
    auto* ownTimeline = own.get();
    later.setTimeline(std::move(own));
    later.process(tones(conversation, 2.5), std::nullopt);
    // 2.5 s hold two whole chunks, 20 frames, less 2 frames of warm-up; the last half second waits
    // for more audio.
    EXPECT_EQ(ownTimeline->numFinalizedFrames(), 18);
    EXPECT_THROW(later.setTimeline(nullptr), std::invalid_argument);
}

TEST_F(LSEENDDiarizerTest, TwoToneSpeakersAreTold) {
    LSEENDDiarizer diarizer(load());
    auto audio = speakerTones(conversation, 15.0, sampleRate);
    auto& timeline = diarizer.processComplete(audio.samples, std::nullopt, std::nullopt, true, {});
    std::vector<norvox::DERSpeakerSegment> hypothesis;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        // The slot labels need not match the names in the truth, because the diarization error
        // rate is computed under the best mapping between the two sets of speakers.
        for (const auto& s : speaker->finalizedSegments())
            hypothesis.push_back({"slot" + std::to_string(slot), s.startTime(), s.endTime()});
    }
    const auto result = norvox::DiarizationDER::compute(audio.truth, hypothesis, 0.01, 0.5);
    // The rate adds up missed speech, false alarms and confusion, so 0 means that none of the
    // three occurred; they are printed to tell which one did.
    EXPECT_EQ(result.der, 0) << result.miss << " " << result.falseAlarm << " " << result.confusion;
    EXPECT_EQ(timeline.speakers().size(), 2u);
}

TEST_F(LSEENDDiarizerTest, TheWarmUpFollowsTheStreamPosition) {
    // Three chunks give 30 frames. A delay of 2 leaves 28; a delay of 12 takes all 10 frames of
    // the first chunk and 2 of the second, leaving 18.
    for (auto [convDelay, frames] : {std::pair{2, 28}, {12, 18}}) {
        LSEENDDiarizer diarizer(load({.convDelay = convDelay}));
        // 3.5 s are three whole chunks: the first drops min(10, delay), the second what is left.
        const auto update = diarizer.process(tones(conversation, 3.5), std::nullopt);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->chunkResult.finalizedFrameCount, frames) << convDelay;
        EXPECT_EQ(diarizer.numFramesProcessed(), frames);
    }
}

TEST_F(LSEENDDiarizerTest, FinalizingTwiceDoesNothingTheSecondTime) {
    LSEENDDiarizer diarizer(load());
    diarizer.addAudio(tones(conversation, 5.0), std::nullopt);
    diarizer.process();
    // The 40000 samples fill five chunks, which process has already run. With the silence there
    // are 42288, which reach into a sixth chunk.
    EXPECT_TRUE(diarizer.finalizeSession());
    const auto frames = diarizer.numFramesProcessed();
    EXPECT_EQ(frames, 6 * 10 - 2); // 5 s and 2288 samples of silence, in whole chunks, less the warm-up
    // A closed session has nothing left to flush: no update comes back and the frame count stands
    // still.
    EXPECT_FALSE(diarizer.finalizeSession());
    EXPECT_EQ(diarizer.numFramesProcessed(), frames);
}

TEST_F(LSEENDDiarizerTest, ProcessCompleteKeepsEnrolledSpeakersOnlyBeforeARun) {
    LSEENDDiarizer diarizer(load());
    // Slot 3 is used by neither speaker of the conversation, so finding it after the run shows
    // that the enrolled speaker was kept and not created by the audio.
    diarizer.timeline().upsertSpeaker("Alice", 3);
    const auto audio = tones(conversation, 15.0);
    std::vector<std::array<std::int64_t, 3>> progress;
    diarizer.processComplete(audio, std::nullopt, std::nullopt, true,
                             [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                 progress.push_back({done, total, chunks});
                             });
    ASSERT_TRUE(diarizer.timeline().speakers().contains(3));
    EXPECT_EQ(diarizer.timeline().speakers().at(3)->name(), "Alice");
    ASSERT_FALSE(progress.empty());
    const auto chunks = static_cast<std::int64_t>(progress.size());
    // One call for each chunk of 8000 samples: 8000, 16000 and so on. The total is the same from
    // the first call and equals the last position reached.
    for (std::int64_t k = 1; k <= chunks; ++k)
        EXPECT_EQ(progress[k - 1], (std::array<std::int64_t, 3>{k * 8000, chunks * 8000, k}));

    // The timeline now holds the results of a run, so this second recording starts without the
    // earlier speakers, Alice included.
    diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {});
    EXPECT_FALSE(diarizer.timeline().speakers().contains(3));
    EXPECT_TRUE(diarizer.timeline().hasSegments());

    // Cleanup lets go of the model but not of the timeline, so the results can still be read
    // afterwards.
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.numSpeakers());
    EXPECT_TRUE(diarizer.timeline().hasSegments());
}

TEST_F(LSEENDDiarizerTest, AFileIsConvertedToTheModelRate) {
    const auto audio = speakerTones(conversation, 15.0, 16000).samples;
    const auto file = dir.path() / "talk.wav";
    testsupport::audio::writeAudioFile(file, 16000, {audio});
    LSEENDDiarizer fromFile(load()), fromSamples(load());
    // This overload learns the rate from the file, while the one below is told 16000. Both bring
    // the audio to 8000 and must agree exactly, probabilities included.
    fromFile.processComplete(file, std::nullopt, true, {});
    fromSamples.processComplete(audio, 16000, std::nullopt, true, {});
    EXPECT_EQ(pictureOf(fromFile.timeline()), pictureOf(fromSamples.timeline()));
    EXPECT_EQ(fromFile.timeline().speakers().size(), 2u);
}

TEST_F(LSEENDDiarizerTest, ARefusedOrFailedEnrollmentLeavesTheStreamAsItWas) {
    // Slot 0 carries a name; speaker 0's voice lands there, and the name may not be overwritten.
    // The failing model fails on a chunk in which all four speakers talk at once.
    const auto first = tones(conversation, 7.0);
    const auto second = tones({{1, 0.5, 2.0}, {0, 3.0, 4.5}}, 6.0);
    const auto voice = tones({{0, 0.0, 2.5}}, 3.0);
    // All four voices at once for the whole clip, so the failing model fails during the
    // enrollment; in the other clips the speakers take turns and it runs normally.
    const auto chord = tones({{0, 0.0, 3.0}, {1, 0.0, 3.0}, {2, 0.0, 3.0}, {3, 0.0, 3.0}}, 3.0);
    struct Case {
        bool failing;
        const std::vector<float>* enrollment;
    };
    for (const auto& c : {Case{false, &voice}, Case{true, &chord}}) {
        auto model = load({.failWhenAllSpeak = c.failing});
        // Both diarizers share one model, so they can agree only if the state of the stream is
        // kept in each diarizer and not in the model.
        LSEENDDiarizer enrolled(model), untouched(model);
        for (auto* d : {&enrolled, &untouched}) {
            d->process(first, std::nullopt);
            d->timeline().upsertSpeaker("Alice", 0);
        }
        // The two outcomes are reported differently: a failing model throws, while a name that may
        // not be replaced gives a null speaker. Neither may leave a trace.
        if (c.failing) {
            EXPECT_THROW(enrolled.enrollSpeaker(*c.enrollment, std::nullopt, "Bob", false), std::runtime_error);
        } else {
            EXPECT_EQ(enrolled.enrollSpeaker(*c.enrollment, std::nullopt, "Bob", false), nullptr);
        }
        // Equal timelines alone do not show that the stream was restored. The same further audio
        // is therefore given to both, where leftover samples or changed model state would shift
        // the new segments.
        EXPECT_EQ(pictureOf(enrolled.timeline()), pictureOf(untouched.timeline()));
        const auto next = enrolled.process(second, std::nullopt);
        EXPECT_EQ(segmentsOf(next), segmentsOf(untouched.process(second, std::nullopt))) << c.failing;
        // Two empty lists would also compare equal, so the audio must really have produced
        // segments.
        EXPECT_FALSE(segmentsOf(next).empty());
        EXPECT_EQ(pictureOf(enrolled.timeline()), pictureOf(untouched.timeline())) << c.failing;
    }
}

TEST_F(LSEENDDiarizerTest, AnEnrollmentMidSessionWarnsOnceAndKeepsTheSpeakers) {
    // Declared ahead of the diarizer so that it captures messages from the start.
    testsupport::LogCapture log;
    LSEENDDiarizer diarizer(load());
    diarizer.process(tones(conversation, 9.0), std::nullopt);
    diarizer.timeline().upsertSpeaker("Alice", 0);
    ASSERT_TRUE(diarizer.timeline().hasSegments());

    // The conversation uses voices 0 and 1, so voice 2 lands in a slot that has no speaker yet and
    // the enrollment succeeds.
    const auto speaker = diarizer.enrollSpeaker(tones({{2, 0.0, 2.5}}, 3.0), std::nullopt, "Carol", false);
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(speaker->index(), 2);
    EXPECT_EQ(speaker->name(), "Carol");
    EXPECT_EQ(log.messagesContaining("Enrolling speaker mid session. The timeline will be reset if successful.").size(),
              1u);
    // Success clears segments and frame count, but the names given so far, Alice's as well as
    // Carol's, stay in their slots.
    EXPECT_FALSE(diarizer.timeline().hasSegments());
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    const auto speakers = diarizer.timeline().speakers();
    ASSERT_TRUE(speakers.contains(0));
    EXPECT_EQ(speakers.at(0)->name(), "Alice");
    EXPECT_EQ(speakers.at(2)->name(), "Carol");

    // The stream goes on, its warm-up counted again from the enrollment.
    const auto update = diarizer.process(tones({{2, 0.5, 2.5}}, 3.5), std::nullopt);
    ASSERT_TRUE(update);
    // Three chunks less the 2 warm-up frames; 30 would mean that the warm-up had not started
    // again.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 28);
    // A plain reset goes further than an enrollment and drops the named speakers too.
    diarizer.reset();
    EXPECT_TRUE(diarizer.timeline().speakers().empty());
}

namespace {

class LSEENDHubTest : public hubtest::HubTest {};

} // namespace

TEST_F(LSEENDHubTest, TheVariantIsDownloadedIntoItsFolderWithProgress) {
    using namespace norvox::ModelNames;
    testsupport::lseend::writeLSEENDModel(repo.path() / "optimized/dih3/100ms", {}, "ls_eend_dih3_100ms");
    // A sibling folder with a file the chosen variant does not need; it must not turn up in the
    // cache.
    writeRepoFile("optimized/dih3/200ms/unwanted.bin", "x");
    startHub();
    // Sends requests for this repository to the path under which the test hub serves its files.
    norvox::ModelRegistry::setRepoOverrides({{norvox::remotePath(norvox::Repo::lseendDihard3), hubtest::repoPath}});
    const auto cache = home.path() / "Models";
    std::vector<double> fractions;
    LSEENDDiarizer diarizer;
    diarizer.initialize(LSEEND::Variant::dihard3, LSEEND::StepSize::step100ms, cache,
                        platform::coreml::MLComputeUnits::cpuOnly,
                        [&](const norvox::DownloadProgress& p) { fractions.push_back(p.fractionCompleted()); });
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_TRUE(fs::exists(cache / "ls-eend/dih3/optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(cache / "ls-eend/dih3/optimized/dih3/200ms"));
    EXPECT_TRUE(log.contains("Models not found in cache at "));
    ASSERT_FALSE(fractions.empty());
    // The last report must be exactly 1.0, so a caller can treat that value as completion.
    EXPECT_EQ(fractions.back(), 1.0);

    // Found in the cache, it loads offline; another variant is not there and cannot be fetched.
    const auto units = platform::coreml::MLComputeUnits::cpuOnly;
    // This hub cannot fetch anything, so a loaded model proves that the files in the cache are
    // enough.
    EXPECT_NE(LSEENDModel::loadFromHuggingFace(LSEEND::Variant::dihard3, LSEEND::StepSize::step100ms, cache, units, {},
                                               offlineHub),
              nullptr);
    EXPECT_THROW(LSEENDModel::loadFromHuggingFace(LSEEND::Variant::ami, LSEEND::StepSize::step100ms, cache, units, {},
                                                  offlineHub),
                 norvox::DownloadError);
}
