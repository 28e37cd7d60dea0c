/*
 * Checks how streamed audio becomes the overlapping, normalised chunks of mel features that the
 * model consumes. The chunk queue is tested alone first, then the provider that is fed audio and
 * emits one input at a time, carrying features, decoder mask, warm-up count and recurrent state.
 * Tests copy an emitted input into plain vectors, so that chunks from different moments or
 * providers can be compared with a single equality. Only the rollback test runs a model, because a
 * prediction is what moves the state between emissions.
 */
#include "Norvox/Diarization/LSEEND/LSEENDFeatureProvider.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDModel.hpp"
#include "Norvox/Diarization/LSEEND/StreamingChunkQueue.hpp"
#include "tests/support/LSEENDFakes.hpp"
#include "tests/support/SpeakerTones.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <type_traits>

using norvox::LSEENDFeatureProvider;
using norvox::LSEENDInput;
using norvox::StreamingChunkQueue;
using testsupport::lseend::chunkSamples;
using testsupport::lseend::smallMetadata;

namespace {

// Snapshots move but do not copy, so a rollback consumes the one it is given. A test that needs
// the same point twice has to take two snapshots.
static_assert(!std::is_copy_constructible_v<LSEENDFeatureProvider::Snapshot>);
static_assert(std::is_move_constructible_v<LSEENDFeatureProvider::Snapshot>);
static_assert(!std::is_copy_constructible_v<norvox::LSEENDState>);

// Everything an emitted input carries.
struct Chunk {
    std::vector<float> features;
    std::vector<float> mask;
    std::int64_t warmup = 0;
    std::vector<float> state;
    friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Copies the elements out, so the result stays as it was when the array is later overwritten by a
// prediction.
std::vector<float> valuesOf(const platform::coreml::MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    for (std::int64_t i = 0; i < array.count(); ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    return values;
}

// The state tensors are joined end to end in their own order, so equality covers every state value
// but not where one tensor stops and the next begins. The state must be read before the input is
// predicted on, since a prediction updates it in place.
Chunk chunkOf(const LSEENDInput& input) {
    Chunk chunk{valuesOf(*input.melFeatures()), valuesOf(*input.decoderMask()), input.warmupFrames(), {}};
    for (const auto& tensor : input.state().tensors()) {
        const auto values = valuesOf(*tensor);
        chunk.state.insert(chunk.state.end(), values.begin(), values.end());
    }
    return chunk;
}

// Speaker 0 and then speaker 1 at the small geometry's rate.
std::vector<float> twoSpeakerTones(double seconds) {
    // For 3 seconds, speaker 0 sounds from 0.2 to 1.5 and speaker 1 from 1.5 to 3.0. The first 0.2
    // seconds belong to neither.
    return testsupport::diarization::speakerTones({{0, 0.2, seconds / 2}, {1, seconds / 2, seconds}}, seconds,
                                                  testsupport::lseend::sampleRate)
        .samples;
}

// The next input, which the test expects to be there.
LSEENDInput& next(LSEENDFeatureProvider& provider) {
    auto* input = provider.emitNextChunk();
    // Throwing ends the test with a readable message where a null dereference would crash the
    // whole run.
    if (!input) throw std::runtime_error("no chunk ready");
    return *input;
}

std::vector<float> iota(int from, int count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), static_cast<float>(from));
    return values;
}

} // namespace

// With 2 zeros in front, appending 1 to 11 makes 13 unread floats. Each chunk needs 7 but advances
// by 4, so two chunks need 11 and a third would need 15.
TEST(StreamingChunkQueue, ChunksOverlapByTheirContextAndPopAllLeavesTheRest) {
    // Chunks of 4 with 2 left and 1 right: 7 floats per chunk handed out.
    StreamingChunkQueue queue(4, 2, 1, 1);
    EXPECT_EQ(queue.paddedChunkFloats(), 7);
    EXPECT_EQ(queue.unreadFloats(), 2); // the left context, as zeros
    queue.append(iota(1, 11));          // 2.5 chunks beyond the context
    EXPECT_EQ(queue.readyChunks(), 2);
    // Taken before anything is popped, so the same floats can be read once as a block and once
    // chunk by chunk.
    auto copy = queue;

    // Two chunks come out as one run of 2 * 4 + 3 = 11 floats, with the shared context present
    // once. Only 8 floats are consumed, which leaves 7 to 11 for the next chunk to start from.
    const auto all = queue.popAllChunks();
    ASSERT_TRUE(all);
    std::vector<float> expected{0, 0};
    const auto samples = iota(1, 9);
    expected.insert(expected.end(), samples.begin(), samples.end());
    EXPECT_EQ(std::vector<float>(all->begin(), all->end()), expected);
    EXPECT_EQ(queue.unreadFloats(), 5); // half a chunk plus the context
    EXPECT_FALSE(queue.popAllChunks());

    // The copy is independent and hands the same floats out chunk by chunk.
    const auto first = copy.popNextChunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::vector<float>(first->begin(), first->end()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
    const auto second = copy.popNextChunk();
    ASSERT_TRUE(second);
    EXPECT_EQ(std::vector<float>(second->begin(), second->end()), (std::vector<float>{3, 4, 5, 6, 7, 8, 9}));
    EXPECT_FALSE(copy.popNextChunk());

    // Many more chunks through a buffer that compacts its consumed prefix.
    for (int i = 12; i < 400; i += 4) {
        copy.append(iota(i, 4));
        const auto next = copy.popNextChunk();
        ASSERT_TRUE(next);
        EXPECT_EQ((*next)[0], static_cast<float>(i - 5));
    }
    queue.reset();
    EXPECT_EQ(queue.unreadFloats(), 2);
    EXPECT_EQ(queue.head(), 0);
}

TEST(LSEENDFeatureProvider, NothingIsEmittedBeforeAWholePaddedChunk) {
    // One second is 8000 samples, which with the 128 in place makes 8128, 48 short of a padded
    // chunk. The second call supplies exactly those 48, so the boundary is tested to the sample.
    LSEENDFeatureProvider provider(smallMetadata());
    // 128 samples of left context are in place; a padded chunk is 8176.
    provider.enqueueAudio(twoSpeakerTones(1.0), std::nullopt, true);
    EXPECT_EQ(provider.readyChunks(), 0);
    EXPECT_EQ(provider.emitNextChunk(), nullptr);
    provider.enqueueAudio(std::vector<float>(48, 0.1f), std::nullopt, false);
    EXPECT_NE(provider.emitNextChunk(), nullptr);
}

TEST(LSEENDFeatureProvider, TheFirstFrameOfAStreamNormalisesToZeros) {
    const auto m = smallMetadata();
    LSEENDFeatureProvider provider(m);
    const auto audio = twoSpeakerTones(3.0);
    provider.enqueueAudio(audio, std::nullopt, true);
    const auto first = chunkOf(next(provider));
    const auto bands = static_cast<std::size_t>(m.nMels);
    const auto frame = [&](std::int64_t f) {
        return std::vector<float>(first.features.begin() + f * m.nMels, first.features.begin() + (f + 1) * m.nMels);
    };
    EXPECT_EQ(frame(m.contextSize), std::vector<float>(bands, 0.0f)); // after the zero left context
    // A later frame must differ from zero, otherwise the check above would also pass on features
    // that are blank throughout.
    EXPECT_NE(frame(m.contextSize + 30), std::vector<float>(bands, 0.0f));

    // Moves the provider past its first chunk, so that the reset has a later position to undo.
    // Matching the first chunk again shows that neither old audio nor earlier normalisation leaks
    // into the new stream.
    provider.emitNextChunk();
    provider.reset();
    provider.enqueueAudio(audio, std::nullopt, false);
    EXPECT_EQ(chunkOf(next(provider)), first);
}

TEST(LSEENDFeatureProvider, DrainingTurnsAllAudioIntoWholeChunks) {
    const auto m = smallMetadata();
    // The delay counts output frames: times the subsampling it becomes mel frames, to which the
    // context is added, and the hop turns the sum into samples. Half an FFT window comes on top.
    const auto flush = m.hopLength * (m.contextSize + m.convDelay * m.subsampling) + m.nFFT() / 2;
    for (std::int64_t samples : {0, 3000, 8000, 10400, 23999}) {
        LSEENDFeatureProvider provider(m);
        provider.enqueueAudio(std::vector<float>(static_cast<std::size_t>(samples), 0.05f), std::nullopt, false);
        // Adding chunkSamples - 1 before the division rounds up, so a partly filled last chunk
        // counts as whole. With 0 samples the count comes from the flush alone.
        provider.drainRightContextWithSilence(true);
        // Every sample and the silence are features now, in whole chunks, with none left behind.
        const auto chunks = (samples + flush + chunkSamples - 1) / chunkSamples;
        EXPECT_EQ(provider.readyChunks(), chunks) << samples;
        std::int64_t emitted = 0;
        // Emitting until null checks the announced count against what is really handed out.
        while (provider.emitNextChunk())
            ++emitted;
        EXPECT_EQ(emitted, chunks) << samples;
    }
}

// Warm-up is the part of the delay not yet covered by earlier chunks, limited to one chunk of 10
// frames. A delay of 12 therefore gives 10, then 12 - 10 = 2, then 0, while a delay of 2 is used
// up in the first chunk.
TEST(LSEENDFeatureProvider, TheMaskWindowCoversTheConvolutionDelay) {
    struct Case {
        std::int64_t convDelay;
        std::vector<std::int64_t> warmups;
    };
    for (const auto& c : {Case{2, {2, 0, 0}}, Case{12, {10, 2, 0}}, Case{0, {0, 0, 0}}}) {
        LSEENDFeatureProvider provider(smallMetadata(c.convDelay));
        provider.enqueueAudio(twoSpeakerTones(3.5), std::nullopt, true);
        for (auto warmup : c.warmups) {
            auto* input = provider.emitNextChunk();
            ASSERT_NE(input, nullptr);
            EXPECT_EQ(input->warmupFrames(), warmup) << c.convDelay;
            const auto mask = valuesOf(*input->decoderMask());
            // The total number of zeros and the number within the first warm-up entries must both
            // equal the warm-up, which leaves no zero further back.
            EXPECT_EQ(std::count(mask.begin(), mask.end(), 0.0f), warmup);
            EXPECT_EQ(std::count(mask.begin(), mask.begin() + warmup, 0.0f), warmup); // zeros lead
        }
    }
}

// Rolling back either restores everything or moves only the audio position back and keeps the
// model state reached since. The snapshot is taken after one prediction and the rollback happens
// after three, so the two states differ and the modes can be told apart.
TEST(LSEENDFeatureProvider, RollbackReturnsToTheSnapshotWithOrWithoutItsModelState) {
    testsupport::TempDir dir;
    norvox::LSEENDModel model(testsupport::lseend::writeLSEENDModel(dir.path()),
                              platform::coreml::MLComputeUnits::cpuOnly);
    const auto audio = twoSpeakerTones(8.0);
    // Both halves are views into the audio vector, which has to outlive them.
    const auto half = std::span<const float>(audio).first(audio.size() / 2);
    const auto rest = std::span<const float>(audio).subspan(audio.size() / 2);

    for (bool keepingState : {false, true}) {
        LSEENDFeatureProvider provider(model.metadata());
        provider.enqueueAudio(half, std::nullopt, true);
        model.predict(next(provider));
        // Two snapshots of the same point: one is moved into the rollback, the other into a new
        // provider at the end of the round.
        auto snapshot = provider.takeSnapshot();
        auto restored = provider.takeSnapshot();
        auto& input = next(provider);
        const auto afterSnapshot = chunkOf(input);
        model.predict(input);
        // Audio added after the snapshot must not change the chunk that follows the rollback.
        provider.enqueueAudio(rest, std::nullopt, true);
        model.predict(next(provider));
        const auto advanced = chunkOf(next(provider)).state;

        provider.rollback(std::move(snapshot), keepingState);
        auto again = chunkOf(next(provider));
        if (keepingState) {
            EXPECT_EQ(again.state, advanced);
            // The kept state is meant to differ from the snapshot's and was checked just above.
            // Overwriting it lets the next comparison cover features, mask and warm-up in both
            // modes.
            again.state = afterSnapshot.state;
        }
        EXPECT_EQ(again, afterSnapshot) << keepingState;

        // A provider built from a snapshot continues from it too.
        LSEENDFeatureProvider fromSnapshot(model.metadata(), std::move(restored));
        EXPECT_EQ(chunkOf(next(fromSnapshot)), afterSnapshot);
    }
}

TEST(LSEENDFeatureProvider, AudioAtTheModelRateIsTakenAsItIs) {
    const auto m = smallMetadata();
    const auto audio = twoSpeakerTones(2.5);
    LSEENDFeatureProvider plain(m), rated(m), resampled(m);
    plain.enqueueAudio(audio, std::nullopt, true);
    // Were this empty call to queue padding or disturb the stream, the first chunks of the two
    // providers would differ.
    rated.enqueueAudio({}, 16000.0, true); // nothing at all
    rated.enqueueAudio(audio, 8000.0, true);
    EXPECT_EQ(chunkOf(next(rated)), chunkOf(next(plain)));

    // Twice the rate becomes about as many chunks as the audio at the model's rate.
    const auto doubled = testsupport::diarization::speakerTones({{0, 0.2, 1.2}, {1, 1.2, 2.5}}, 2.5, 16000).samples;
    resampled.enqueueAudio(doubled, 16000.0, true);
    // The plain provider has already emitted one chunk and this one none, hence the 1 added for
    // equal totals.
    EXPECT_EQ(resampled.readyChunks(), plain.readyChunks() + 1);
    // A rate of zero is refused before any audio is queued, as the unchanged count below shows.
    EXPECT_THROW(resampled.enqueueAudio(doubled, 0.0, true), std::exception);
    EXPECT_EQ(resampled.readyChunks(), plain.readyChunks() + 1);
}
