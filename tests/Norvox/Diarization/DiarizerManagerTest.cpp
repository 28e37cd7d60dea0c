/*
 * Runs DiarizerManager over small model bundles written to disk and over synthetic tones whose
 * true turns are known. The fixture's factory writes a bundle pair, loads it and initializes a
 * manager, which a test then feeds with samples to compare segments, speaker ids and progress
 * values. A manager keeps its speaker database between calls, so tests that call it twice rely on
 * the second call recognizing the voices of the first. Where exact frame counts matter, a scripted
 * segmentation model replaces the tone one.
 */
#include "Norvox/Diarization/DiarizerManager.hpp"

#include "Norvox/Diarization/DiarizationDER.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/Diarization/ChunkedDiarizerFixture.hpp"
#include "tests/support/SpeakerTones.hpp"

#include <set>

namespace norvox {
namespace {

using diarizationtest::diarizerErrorOf;
using diarizationtest::run;
using diarizationtest::scriptedSegmentation;
using testsupport::diarization::speakerTones;
using testsupport::diarization::ToneTurn;

// A manager over the tone fakes (or a scripted segmentation model).
class DiarizerManagerTest : public diarizationtest::ChunkedDiarizerTest {
protected:
    std::unique_ptr<DiarizerManager> manager(DiarizerConfig config = DiarizerConfig::defaultValue(),
                                             std::optional<testsupport::FakeModel> segmentation = std::nullopt) {
        // A fresh numbered folder per call lets one test build several managers with different
        // segmentation models without overwriting bundles written earlier.
        const auto folder = bundles.path() / std::to_string(made_++);
        const auto segmentationBundle = segmentation ? segmentation->writeCompiled(folder, "pyannote_segmentation")
                                                     : testsupport::diarization::writeSegmentationModel(folder);
        auto made = std::make_unique<DiarizerManager>(config);
        made->initialize(
            DiarizerModels::load(segmentationBundle, testsupport::diarization::writeEmbeddingModel(folder)));
        return made;
    }

    // The progress values of one run.
    static std::vector<double> progressOf(DiarizerManager& m, const std::vector<float>& samples) {
        // Values are kept in callback order, repeats included, so a test can check both how often
        // progress is reported and what it says.
        std::vector<double> values;
        m.performCompleteDiarization(samples, 16000, 0, [&](double p) { values.push_back(p); });
        return values;
    }

private:
    int made_ = 0; // bundle folders written
};

using testsupport::diarization::hypothesisOf;
using testsupport::diarization::speakerIdsOf;

// Three speakers taking turns over 60 s; no turn crosses a 10 s chunk boundary.
const std::vector<ToneTurn> threeSpeakers{
    {0, 0.5, 3.5},   {1, 4.0, 7.0},   {2, 7.5, 9.5},   {1, 10.5, 13.5}, {0, 14.0, 16.5},
    {2, 17.0, 19.5}, {2, 20.5, 23.0}, {0, 23.5, 26.5}, {1, 27.0, 29.5}, {0, 30.5, 35.0},
    {1, 35.5, 39.5}, {2, 40.5, 44.0}, {1, 44.5, 49.5}, {0, 50.5, 54.0}, {2, 54.5, 59.5},
};

TEST_F(DiarizerManagerTest, ThreeToneSpeakersAreFoundAndKeptAcrossCalls) {
    const auto audio = speakerTones(threeSpeakers, 60.0);
    auto m = manager();
    const auto first = m->performCompleteDiarization(audio.samples);
    EXPECT_EQ(DiarizationDER::compute(audio.truth, hypothesisOf(first), 0.01, 0.25).der, 0.0);
    EXPECT_EQ(speakerIdsOf(first), (std::set<std::string>{"1", "2", "3"}));
    EXPECT_FALSE(first.timings);
    EXPECT_FALSE(first.speakerDatabase);

    const auto second = m->performCompleteDiarization(audio.samples);
    EXPECT_EQ(DiarizationDER::compute(audio.truth, hypothesisOf(second), 0.01, 0.25).der, 0.0);
    // The identity mapping shows that the second call matched the three voices to the stored
    // speakers. Had it enrolled them anew, ids 4 to 6 would appear and the speaker count below
    // would exceed 3.
    EXPECT_EQ(DiarizationDER::compute(hypothesisOf(first), hypothesisOf(second), 0.01, 0).mapping,
              (std::map<std::string, std::string>{{"1", "1"}, {"2", "2"}, {"3", "3"}}));
    EXPECT_EQ(m->speakerManager().speakerCount(), 3u);
}

TEST_F(DiarizerManagerTest, ChunksFollowTheRoundedDurationAndOverlap) {
    struct Case {
        float duration;
        float overlap;
        double seconds;
        std::vector<double> progress;
    };
    // Duration and overlap are rounded to whole seconds, and progress is the start of the next
    // chunk over the total, capped at 1, with a closing 1.0. For 10 s chunks with 2 s overlap over
    // 20 s, chunks start at 0, 8 and 16, giving 8/20 = 0.4, 16/20 = 0.8 and 24/20 capped to 1.0. A
    // duration of 2.5 rounds up to 3, so 9 s take three chunks, and 9.4 rounds down to 9. Empty
    // audio reports just the closing value.
    const std::vector<Case> cases{
        {10, 0, 0, {1.0}},
        {10, 0, 25, {0.4, 0.8, 1.0, 1.0}},
        {2.5f, 0, 9, {1.0 / 3, 2.0 / 3, 1.0, 1.0}},
        {9.4f, 0, 18, {0.5, 1.0, 1.0}},
        {10, 2, 20, {0.4, 0.8, 1.0, 1.0}},
    };
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        auto m = manager(config);
        const auto progress = progressOf(*m, std::vector<float>(static_cast<std::size_t>(c.seconds * 16000), 0.0f));
        // The sizes must agree before the loop, which indexes both vectors by the same position.
        ASSERT_EQ(progress.size(), c.progress.size()) << c.duration << " s chunks over " << c.seconds << " s";
        for (std::size_t i = 0; i < progress.size(); ++i)
            EXPECT_DOUBLE_EQ(progress[i], c.progress[i]) << c.duration << " s chunks over " << c.seconds << " s";
    }
}

TEST_F(DiarizerManagerTest, SegmentsCarryTheChunkOffsetAndTheStartTime) {
    // 25 s: the third chunk holds 5 s of audio and 5 s of padding.
    const auto audio = speakerTones({{0, 2.0, 6.0}, {1, 12.0, 16.0}, {0, 21.0, 24.5}}, 25.0);
    // One manager serves both runs, so the equal speaker ids checked below also depend on the
    // database kept from the first run.
    auto m = manager();
    const auto plain = m->performCompleteDiarization(audio.samples);
    const auto shifted = m->performCompleteDiarization(audio.samples, 16000, 100.0);
    ASSERT_EQ(plain.segments.size(), 3u);
    ASSERT_EQ(shifted.segments.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The tolerance of 0.05 s is just under three segmentation frames of 0.016875 s. The last
        // turn starts 1 s into the third chunk, so a lost chunk offset would put it at 1 s instead
        // of 21 s.
        EXPECT_NEAR(plain.segments[i].startTimeSeconds, audio.truth[i].start, 0.05);
        EXPECT_NEAR(plain.segments[i].endTimeSeconds, audio.truth[i].end, 0.05);
        EXPECT_NEAR(shifted.segments[i].startTimeSeconds - plain.segments[i].startTimeSeconds, 100.0, 1e-4);
        EXPECT_NEAR(shifted.segments[i].endTimeSeconds - plain.segments[i].endTimeSeconds, 100.0, 1e-4);
        EXPECT_EQ(shifted.segments[i].speakerId, plain.segments[i].speakerId);
    }
}

TEST_F(DiarizerManagerTest, SlotsWithTooLittleActivityOrSpeechGiveNoSegment) {
    struct Case {
        std::string name;
        std::vector<int> frames; // powerset class per frame
        float minActiveFrames;
        std::vector<std::pair<float, float>> segments; // start, end (s)
    };
    // Seconds per segmentation frame; the expected times are whole multiples of it.
    constexpr float step = 0.016875f;
    // Each script fills the 589 frames of one chunk. The activity floor is exclusive: 80 active
    // frames fail a floor of 80 and pass one of 79. A run must also last 1 s: 59 frames are 59 *
    // 0.016875 = 0.9956 s and are dropped, while the 100-frame run of 1.6875 s beside them stays.
    // Class 1 is slot 0 alone and class 4 is slots 0 and 1 together, so in the last case slot 0
    // runs on through the overlap to frame 300.
    const std::vector<Case> cases{
        {"a 100-frame turn", run(run({}, 100, 1), 489, 0), 10, {{0, 100 * step}}},
        {"exactly at the activity floor", run(run({}, 80, 1), 509, 0), 80, {}},
        {"just above the floor", run(run({}, 80, 1), 509, 0), 79, {{0, 80 * step}}},
        {"a run under 1 s beside a long one",
         run(run(run(run({}, 100, 1), 50, 0), 59, 1), 380, 0),
         10,
         {{0, 100 * step}}},
        // Slot 1 is only ever active together with slot 0: its mask is empty.
        {"a slot active only in overlap", run(run(run({}, 200, 1), 100, 4), 289, 0), 10, {{0, 300 * step}}},
    };
    // Speaker 0's tone throughout, so any unmasked frame gives it a usable embedding.
    const auto audio = speakerTones({{0, 0.0, 10.0}}, 10.0).samples;
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.minActiveFramesCount = c.minActiveFrames;
        auto m = manager(config, scriptedSegmentation(c.frames));
        const auto result = m->performCompleteDiarization(audio);
        ASSERT_EQ(result.segments.size(), c.segments.size()) << c.name;
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            // The manager is new for each case, so the first speaker it enrolls has id 1.
            EXPECT_EQ(result.segments[i].speakerId, "1") << c.name;
            EXPECT_FLOAT_EQ(result.segments[i].startTimeSeconds, c.segments[i].first) << c.name;
            EXPECT_FLOAT_EQ(result.segments[i].endTimeSeconds, c.segments[i].second) << c.name;
        }
    }
}

TEST_F(DiarizerManagerTest, DebugModeReportsTheDatabaseAndTheTimings) {
    DiarizerConfig config;
    config.debugMode = true;
    auto m = manager(config);
    const auto result = m->performCompleteDiarization(speakerTones({{0, 1.0, 5.0}}, 10.0).samples);
    // Both optionals are dereferenced below, so the test must stop here if either is missing.
    ASSERT_TRUE(result.speakerDatabase && result.timings);
    EXPECT_EQ(result.speakerDatabase->size(), 1u);
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0.0);
    EXPECT_GT(result.timings->segmentationSeconds, 0.0);
    // Debug mode adds the database and the timings to the result, but not the chunk embeddings.
    EXPECT_FALSE(result.chunkEmbeddings);
}

TEST_F(DiarizerManagerTest, RefusesWhatItCannotDiarize) {
    struct Case {
        std::string name;
        float duration;
        float overlap;
        int sampleRate;
        std::string description;
    };
    // The step between chunks is the rounded duration minus the rounded overlap and must be
    // positive. An overlap of 2.6 s looks shorter than a 3 s chunk, yet it rounds to 3 and leaves
    // a step of 0. The message gives the values before and after rounding so that such a refusal
    // can be understood.
    const std::vector<Case> cases{
        {"overlap as long as the chunk", 10, 10, 16000,
         "Processing failed: Chunk duration 10.0 s and overlap 10.0 s, rounded to 10.0 s and 10.0 s, leave no "
         "positive step between chunks"},
        {"a chunk rounding to 0", 0.4f, 0, 16000,
         "Processing failed: Chunk duration 0.4 s and overlap 0.0 s, rounded to 0.0 s and 0.0 s, leave no positive "
         "step between chunks"},
        {"overlap rounding up to the chunk", 3, 2.6f, 16000,
         "Processing failed: Chunk duration 3.0 s and overlap 2.6 s, rounded to 3.0 s and 3.0 s, leave no positive "
         "step between chunks"},
        {"44.1 kHz", 10, 0, 44100, "Invalid audio data provided."},
    };
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        // A bad chunk setting passes construction and initialization; the refusal comes when audio
        // is diarized.
        auto m = manager(config);
        int calls = 0;
        const auto error = diarizerErrorOf([&] {
            m->performCompleteDiarization(std::vector<float>(16000, 0.1f), c.sampleRate, 0, [&](double) { ++calls; });
        });
        EXPECT_STREQ(error.what(), c.description.c_str()) << c.name;
        // The checks come before the first chunk, so a refused call reports no progress.
        EXPECT_EQ(calls, 0) << c.name;
    }
    // Without initialize(), the missing models are reported even though the audio is empty too.
    DiarizerManager bare;
    EXPECT_EQ(diarizerErrorOf([&] { bare.performCompleteDiarization({}); }).errorCase(),
              DiarizerError::Case::notInitialized);
    EXPECT_EQ(diarizerErrorOf([&] { bare.extractSpeakerEmbedding({}); }).errorCase(),
              DiarizerError::Case::notInitialized);
}

TEST_F(DiarizerManagerTest, AClipEmbeddingUsesTheDeclaredFrameCount) {
    auto m = manager();
    const auto embedding = m->extractSpeakerEmbedding(speakerTones({{1, 0.0, 3.0}}, 3.0).samples);
    ASSERT_EQ(embedding.size(), 256u);
    // Tone 1 shows up at index 64 of the fake embedding and leaves index 0 at zero, so the clip
    // was embedded as its own tone.
    EXPECT_GT(embedding[64], 0.0f);
    EXPECT_EQ(embedding[0], 0.0f);
    EXPECT_TRUE(m->validateEmbedding(embedding));

    // The clip path takes its frame count from the declared output shape of the segmentation
    // model. A flexible dimension, written as -1, gives no count, and the call fails instead of
    // assuming one.
    testsupport::diarization::SegmentationSpec flexible;
    flexible.frames = -1;
    auto unknown = manager(DiarizerConfig::defaultValue(), testsupport::diarization::segmentationModel(flexible));
    EXPECT_STREQ(diarizerErrorOf([&] { unknown->extractSpeakerEmbedding(std::vector<float>(16000)); }).what(),
                 "Processing failed: Cannot determine segmentation frame count from model output shape");
    // Cleanup makes the manager unavailable, yet the embedding extractor can still be reached.
    m->cleanup();
    EXPECT_FALSE(m->isAvailable());
    EXPECT_TRUE(m->embeddingExtractor());
}

} // namespace
} // namespace norvox
