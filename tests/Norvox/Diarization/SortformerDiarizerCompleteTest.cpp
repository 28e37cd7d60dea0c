/*
 * Runs SortformerDiarizer over whole recordings and enrolls speakers, with a fake model that puts
 * the tone of speaker k in slot k. processComplete cuts the audio into chunks, feeds them to the
 * model and fills the timeline, and enrollSpeaker primes the model state and names a slot but
 * leaves the timeline without frames. The two share state, so the order of calls matters: an
 * enrollment survives into a whole run only when no other run came between. Recording kinds keep
 * the model's inputs, from which chunkLengths reads how many mel frames each call received. The
 * last test scores streamed and whole runs against the known truth.
 */
#include "tests/Norvox/Diarization/SortformerDiarizerFixture.hpp"

#include "Norvox/Diarization/DiarizationDER.hpp"
#include "tests/support/AudioFixtures.hpp"

#include <tuple>

namespace sortformertest {
namespace {

using norvox::DiarizerTimeline;
using testsupport::diarization::RecordingKind;

std::vector<std::int64_t> chunkLengths(const RecordingKind& recording) {
    std::vector<std::int64_t> lengths;
    // One entry per model call, in call order; the tensor stores the length as a float, hence the
    // cast.
    for (const auto& call : recording.calls())
        lengths.push_back(static_cast<std::int64_t>(call.values.at("chunk_lengths").at(0)));
    return lengths;
}

// Slot 2 of the diarizer's timeline, or null.
std::shared_ptr<norvox::DiarizerSpeaker> slot(norvox::SortformerDiarizer& diarizer, std::int64_t index) {
    // Speakers are keyed by slot index, and a slot that has no speaker yet has no entry, so
    // callers check for null before using the result.
    const auto speakers = diarizer.timeline().speakers();
    const auto it = speakers.find(index);
    return it == speakers.end() ? nullptr : it->second;
}

TEST_F(SortformerDiarizerTest, AWholeRecordingRunsTheLoadersChunksAndReportsProgress) {
    RecordingKind recording("sortformer.recording.complete", "sortformer.fake.streaming", true);
    const auto diarizer = makeDiarizer("sortformer.recording.complete");
    const auto audio = toneOf(0, 10.0);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> progress;
    auto& timeline = diarizer->processComplete(audio, std::nullopt, std::nullopt, true,
                                               [&](std::int64_t processed, std::int64_t total, std::int64_t chunks) {
                                                   progress.emplace_back(processed, total, chunks);
                                               });
    const auto lengths = chunkLengths(recording);
    // A chunk moves on by 48 mel frames and needs 56 more as right context. 10 s are about 1000
    // mel frames: 19 * 48 + 56 = 968 fit, while a 20th chunk would need 1016.
    ASSERT_EQ(lengths.size(), 19u);
    // The first chunk has no left context: (6 + 7) * 8 = 104 mel frames. Later ones carry one more
    // frame on the left: (1 + 6 + 7) * 8 = 112.
    EXPECT_EQ(lengths[0], 104);
    EXPECT_EQ(lengths[1], 112);
    ASSERT_EQ(progress.size(), 19u);
    // Progress counts the samples of finished chunks, 7680 each, without the right context, so it
    // ends at 19 * 7680 = 145920 and not at the total.
    EXPECT_EQ(progress[0], std::make_tuple(7680, 160000, 1));
    EXPECT_EQ(progress[18], std::make_tuple(145920, 160000, 19));
    EXPECT_EQ(diarizer->numFramesProcessed(), 19 * 6 + 7);
    // 19 chunks of 6 frames are 114, and finalizing adds the 7 frames of the last right context.
    EXPECT_EQ(timeline.numFinalizedFrames(), 121);
    EXPECT_EQ(timeline.numTentativeFrames(), 0);
    ASSERT_TRUE(slot(*diarizer, 0));
    EXPECT_EQ(slot(*diarizer, 0)->finalizedSegmentCount(), 1u);

    // Without finalizing, the last right context stays tentative.
    diarizer->processComplete(audio, std::nullopt, std::nullopt, false, {});
    // The reference from the first run still shows the diarizer's timeline; it holds 114 frames
    // and not 121 + 114, since the second run replaced the first.
    EXPECT_EQ(timeline.numFinalizedFrames(), 114);
    EXPECT_EQ(timeline.numTentativeFrames(), 7);
}

TEST_F(SortformerDiarizerTest, AnAudioFileIsReadAndConvertedBeforeAnythingChanges) {
    const auto diarizer = makeDiarizer();
    const auto file = home.path() / "voice.wav";
    const auto voice = testsupport::diarization::speakerTones({{2, 0.0, 3.0}}, 3.0, 44100).samples;
    testsupport::audio::writeAudioFile(file, 44100, {voice, voice});
    auto& timeline = diarizer->processComplete(file, std::nullopt, true, {});
    // 3 s are 48000 samples after conversion to 16 kHz, about 300 mel frames, which hold five
    // chunks: 5 * 48 + 56 = 296.
    EXPECT_EQ(diarizer->numFramesProcessed(), 5 * 6 + 7);
    ASSERT_TRUE(slot(*diarizer, 2));
    EXPECT_TRUE(slot(*diarizer, 2)->hasSegments());

    // Reading fails before the old result is dropped, so the 37 frames of the previous run must
    // still be there.
    EXPECT_ANY_THROW(diarizer->processComplete(home.path() / "missing.wav", std::nullopt, true, {}));
    EXPECT_EQ(timeline.numFinalizedFrames(), 37);
    EXPECT_EQ(diarizer->numFramesProcessed(), 37);
}

TEST_F(SortformerDiarizerTest, AWholeRecordingNeedsOneChunkWithItsRightContext) {
    RecordingKind recording("sortformer.recording.short", "sortformer.fake.streaming", true);
    const auto diarizer = makeDiarizer("sortformer.recording.short");
    const auto audio = toneOf(1, 2.0);
    // One sample short of a full chunk with its right context: the model isn't called and nothing
    // is finalized, even though finalizing was asked for.
    diarizer->processComplete(std::span(audio).first(16367), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(recording.predictions(), 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    // The limit is lower than in streaming, where the first chunk needs 16680 samples. One chunk
    // then yields 6 + 7 = 13 frames.
    diarizer->processComplete(std::span(audio).first(16368), std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(chunkLengths(recording), std::vector<std::int64_t>{104});
    EXPECT_EQ(diarizer->numFramesProcessed(), 13);
}

TEST_F(SortformerDiarizerTest, EnrollmentNeedsSpeechAndEnoughOfIt) {
    norvox::SortformerDiarizer unloaded(config, norvox::DiarizerTimelineConfig::sortformerDefault());
    // Empty audio is turned down before the models are looked at, so a diarizer without models
    // logs and returns nothing here instead of throwing notInitialized.
    EXPECT_FALSE(unloaded.enrollSpeaker({}, std::nullopt, "Ann", false));
    EXPECT_TRUE(log.contains("Failed to enroll speaker named 'Ann' because no speech detected"));

    const auto diarizer = makeDiarizer();
    // 1.04 s is the first chunk with its right context: 104 mel frames of 160 samples are 16640
    // samples at 16 kHz. A tone of 1.0 s falls just below.
    EXPECT_FALSE(diarizer->enrollSpeaker(toneOf(0, 1.0), std::nullopt, std::nullopt, false));
    EXPECT_TRUE(log.contains("Failed to enroll speaker (no name): not enough audio was provided. Please provide at "
                             "least 1.04 seconds of speech."));
    // 2 s are long enough, so this failure comes from the missing speech and not from the length.
    const std::vector<float> silence(32000, 0.0f);
    EXPECT_FALSE(diarizer->enrollSpeaker(silence, std::nullopt, "Bea", false));
    EXPECT_TRUE(log.contains("Failed to enroll speaker named 'Bea' because no speech detected"));
    EXPECT_TRUE(diarizer->timeline().speakers().empty());
}

TEST_F(SortformerDiarizerTest, AnEnrolledVoiceStaysInTheCacheAndTheTimelineIsLeftEmpty) {
    RecordingKind recording("sortformer.recording.enroll", "sortformer.fake.streaming", true);
    const auto diarizer = makeDiarizer("sortformer.recording.enroll");
    const auto speaker = diarizer->enrollSpeaker(toneOf(2, 6.0), std::nullopt, "Cleo", false);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->index(), 2);
    EXPECT_EQ(speaker->name(), "Cleo");
    EXPECT_TRUE(log.contains("Enrolled speaker named 'Cleo' with 96000 samples (6.0s), spkcache="));
    // Enrollment audio is not part of the session: its segments and frames are removed, while the
    // speaker cache and FIFO keep what the model learned of the voice.
    EXPECT_FALSE(diarizer->timeline().hasSegments());
    EXPECT_EQ(diarizer->timeline().numFrames(), 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    const auto state = diarizer->state();
    ASSERT_GT(state.spkcacheLength, 0);
    EXPECT_GT(state.spkcache[2], 4.0f); // the voice's level in the cache's first row
    ASSERT_GT(state.fifoLength, 0);
    EXPECT_GT(state.fifo[2], 4.0f);

    // The next stream starts without left context and on top of the enrolled state.
    const auto calls = recording.predictions();
    // 1.1 s are 17600 samples, enough for exactly one chunk. The number of calls made so far is
    // the index of that chunk's call in the recording.
    diarizer->process(toneOf(2, 1.1), std::nullopt);
    const auto lengths = chunkLengths(recording);
    EXPECT_EQ(lengths.at(static_cast<std::size_t>(calls)), 104);
    EXPECT_GT(recording.calls().back().values.at("fifo_lengths").at(0), 0.0f);
}

TEST_F(SortformerDiarizerTest, ANamedSlotIsTakenOverOnlyWhenOverwritingIsAllowed) {
    const auto diarizer = makeDiarizer();
    const auto voice = toneOf(2, 2.0);
    // Bob takes slot 2 without any audio; the voice used below is tone 2 and therefore lands in
    // the same slot.
    diarizer->timeline().upsertSpeaker(std::string("Bob"), 2);

    EXPECT_FALSE(diarizer->enrollSpeaker(voice, std::nullopt, "Alice", false));
    EXPECT_TRUE(log.contains("Failed to enroll speaker named 'Alice': diarizer matched existing speaker 'Bob' at "
                             "index 2 and overwritingAssignedSpeakerName=false"));
    EXPECT_EQ(slot(*diarizer, 2)->name(), "Bob");
    EXPECT_EQ(diarizer->timeline().speakers().size(), 1u);

    const auto alice = diarizer->enrollSpeaker(voice, std::nullopt, "Alice", true);
    ASSERT_TRUE(alice);
    EXPECT_TRUE(log.contains("Newly-enrolled speaker named 'Alice' will overwrite the old one named Bob at index 2"));
    EXPECT_EQ(slot(*diarizer, 2)->name(), "Alice");

    // With overwriting allowed, enrolling without a name clears the old name instead of keeping
    // Alice.
    const auto unnamed = diarizer->enrollSpeaker(voice, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(slot(*diarizer, 2)->name(), std::nullopt);
}

TEST_F(SortformerDiarizerTest, AWholeRecordingKeepsEnrolledSpeakersOnlyRightAfterEnrollment) {
    const auto diarizer = makeDiarizer();
    ASSERT_TRUE(diarizer->enrollSpeaker(toneOf(1, 2.0), std::nullopt, "Dana", false));
    const auto audio = toneOf(1, 4.0);
    // With no value given for the third argument, the diarizer decides by itself: enrolled
    // speakers are kept if nothing has run since the enrollment.
    diarizer->processComplete(audio, std::nullopt, std::nullopt, true, {});
    ASSERT_TRUE(slot(*diarizer, 1));
    EXPECT_EQ(slot(*diarizer, 1)->name(), "Dana");
    EXPECT_TRUE(slot(*diarizer, 1)->hasSegments());

    // After a run (streaming or whole), the next whole run starts afresh.
    diarizer->processComplete(audio, std::nullopt, std::nullopt, true, {});
    ASSERT_TRUE(slot(*diarizer, 1));
    EXPECT_EQ(slot(*diarizer, 1)->name(), std::nullopt);
    const auto fresh = makeDiarizer();
    fresh->processComplete(audio, std::nullopt, std::nullopt, true, {});
    // The name alone could be cleared while the voice stayed in the model state, so cache and FIFO
    // are compared with those of a diarizer that never enrolled anyone.
    EXPECT_EQ(diarizer->state().spkcache, fresh->state().spkcache);
    EXPECT_EQ(diarizer->state().fifo, fresh->state().fifo);

    ASSERT_TRUE(diarizer->enrollSpeaker(toneOf(1, 2.0), std::nullopt, "Dana", false));
    // A streaming run after the enrollment counts as a run as well, so the whole run that follows
    // drops Dana.
    diarizer->process(audio, std::nullopt);
    diarizer->processComplete(audio, std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(slot(*diarizer, 1)->name(), std::nullopt);
    diarizer->timeline().upsertSpeaker(std::string("Eve"), 3);
    // False asks outright for a fresh start. The audio has only tone 1, so nothing brings slot 3
    // back once Eve is gone.
    diarizer->processComplete(audio, std::nullopt, false, true, {});
    EXPECT_FALSE(slot(*diarizer, 3));
}

// The timeline's segments as a DER hypothesis, one label per slot.
std::vector<norvox::DERSpeakerSegment> hypothesisOf(DiarizerTimeline& timeline) {
    std::vector<norvox::DERSpeakerSegment> segments;
    for (const auto& [index, speaker] : timeline.speakers()) {
        // Tentative segments are left out, so a run has to be finalized before its last frames
        // count.
        for (const auto& segment : speaker->finalizedSegments())
            segments.push_back({"slot" + std::to_string(index), segment.startTime(), segment.endTime()});
    }
    return segments;
}

TEST_F(SortformerDiarizerTest, TwoToneSpeakersAreFoundStreamedAndWhole) {
    const auto conversation = testsupport::diarization::speakerTones(
        {{0, 0.0, 3.0}, {3, 3.0, 5.5}, {0, 5.5, 8.0}, {3, 8.0, 12.0}, {0, 12.0, 13.5}}, 14.0);
    // The end that no right context follows gets no prediction; score the part that does.
    const auto scoredUntil = [](const std::vector<norvox::DERSpeakerSegment>& reference, double end) {
        std::vector<norvox::DERSpeakerSegment> cut;
        for (auto segment : reference) {
            // With an end of 13.2, the segment from 12.0 to 13.5 becomes 12.0 to 13.2; one that
            // starts at or after the end is dropped.
            segment.end = std::min(segment.end, end);
            if (segment.start < segment.end) cut.push_back(segment);
        }
        return cut;
    };

    const auto streamed = makeDiarizer();
    for (std::size_t at = 0; at < conversation.samples.size(); at += 1000) {
        const auto count = std::min<std::size_t>(1000, conversation.samples.size() - at);
        streamed->process(std::span(conversation.samples).subspan(at, count), std::nullopt);
    }
    // Turns the last right context from tentative into final; without it the streamed timeline
    // would end 7 frames earlier.
    streamed->finalizeSession();
    const auto whole = makeDiarizer();
    whole->processComplete(conversation.samples, std::nullopt, std::nullopt, true, {});

    for (auto* diarizer : {streamed.get(), whole.get()}) {
        auto& timeline = diarizer->timeline();
        const auto end = timeline.finalizedDuration();
        // The reference is cut to the timeline's own length, so a run that stopped early could
        // still score well; this bound rules that out.
        ASSERT_GT(end, 13.0);
        const auto result =
            norvox::DiarizationDER::compute(scoredUntil(conversation.truth, end), hypothesisOf(timeline), 0.01, 0.25);
        EXPECT_EQ(result.der, 0.0) << "frames " << timeline.numFinalizedFrames();
        // Only tones 0 and 3 occur, so a third slot would be a false speaker.
        EXPECT_EQ(timeline.speakers().size(), 2u);
    }
}

} // namespace
} // namespace sortformertest
