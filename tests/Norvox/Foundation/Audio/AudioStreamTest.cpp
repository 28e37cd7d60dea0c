/*
 * Drives the chunking stream and the ring buffer with numbered samples, so a chunk's contents
 * reveal which part of the input it came from. Samples enter through write(); ready chunks go to a
 * bound callback during that call, are posted to a queue with bindAsync(), or wait until they are
 * read. Successive chunks start one hop apart, and the startup strategy decides how the first ones
 * look. Default streams run at 16 kHz with one-second chunks and no overlap, which is the basis of
 * the sample counts and start times.
 */
#include "Norvox/Foundation/Audio/AudioStream.hpp"
#include "Norvox/Foundation/Audio/AudioBuffer.hpp"
#include "Norvox/Foundation/Audio/AudioConverterError.hpp"
#include "Norvox/Foundation/Audio/AudioStreamError.hpp"
#include "platform/dispatch/ManualQueue.hpp"

#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <numeric>
#include <thread>

using namespace norvox;
using Strategy = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

namespace {

// 1, 2, 3, ... so every sample says where it came from.
std::vector<float> counting(std::size_t n, float first = 1) {
    // Floats hold integers exactly up to 16,777,216, so the values used here, the highest being
    // 204,000, can be compared with ==.
    std::vector<float> samples(n);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

// One second of chunk and half a second of hop leave 8000 samples of overlap. The start time of 10
// makes a forgotten stream offset visible.
AudioStream::Options halfSecondHop(Startup startup, Strategy strategy = Strategy::useFixedSkip) {
    return {.chunkDuration = 1.0,
            .chunkSkip = 0.5,
            .streamStartTime = 10.0,
            .chunkingStrategy = strategy,
            .startupStrategy = startup};
}

// Works for streams without a callback, since a bound one would already have received the chunks
// during write().
std::vector<AudioStream::Chunk> drain(AudioStream& stream) {
    std::vector<AudioStream::Chunk> chunks;
    while (auto chunk = stream.readChunkIfAvailable())
        chunks.push_back(std::move(*chunk));
    return chunks;
}

} // namespace

TEST(AudioStreamTest, SizesFollowDurationsAndTheAbsentValueRules) {
    // Without a chunkSkip the hop equals the chunk, which leaves no overlap.
    AudioStream stream;
    EXPECT_EQ(stream.chunkSize(), 16000);
    EXPECT_EQ(stream.skipSize(), 16000);
    EXPECT_EQ(stream.overlapSize(), 0);
    EXPECT_EQ(stream.chunkOverlap(), 0.0);
    // The capacity is chunk + hop (32,000): of 40,000 samples the oldest 8,000 are dropped.
    stream.write(counting(40000));
    auto chunks = drain(stream);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].chunk.front(), 8001);
    EXPECT_DOUBLE_EQ(chunks[0].chunkStartTime, 0.5);
    EXPECT_DOUBLE_EQ(chunks[1].chunkStartTime, 1.5);

    AudioStream overlapping(halfSecondHop(Startup::waitForFullChunk));
    EXPECT_EQ(overlapping.overlapSize(), 8000);
    EXPECT_DOUBLE_EQ(overlapping.chunkOverlap(), 0.5);
}

TEST(AudioStreamTest, InvalidSizesAreRefusedInOrder) {
    using Case = AudioStreamError::Case;
    // Rows with several bad values fix the order of checks: duration, then skip, then capacity.
    // 0.00001 s is 0.16 samples and counts as none; a hop longer than the chunk is refused; 0.9 s
    // of capacity cannot hold a one-second chunk.
    const std::pair<AudioStream::Options, Case> cases[] = {
        {{.chunkDuration = 0.00001}, Case::invalidChunkDuration},
        {{.chunkDuration = 0.00001, .chunkSkip = 5, .bufferCapacitySeconds = 0}, Case::invalidChunkDuration},
        {{.chunkDuration = 1, .chunkSkip = 1.5}, Case::invalidChunkSkip},
        {{.chunkDuration = 1, .chunkSkip = 0}, Case::invalidChunkSkip},
        {{.chunkDuration = 1, .chunkSkip = 2, .bufferCapacitySeconds = 0.1}, Case::invalidChunkSkip},
        {{.chunkDuration = 1, .bufferCapacitySeconds = 0.9}, Case::bufferTooSmall},
        {{.chunkDuration = std::numeric_limits<double>::quiet_NaN()}, Case::invalidChunkDuration},
    };
    for (const auto& [options, expected] : cases) {
        try {
            AudioStream stream(options);
            ADD_FAILURE() << "made a stream";
        } catch (const AudioStreamError& error) {
            EXPECT_EQ(error.errorCase(), expected);
            EXPECT_STRNE(error.what(), "");
        }
    }
}

TEST(AudioStreamTest, StartSilentBeginsWithOneOverlapOfSilence) {
    AudioStream stream(halfSecondHop(Startup::startSilent));
    // 8000 silent samples plus 7999 make 15,999, one short of a chunk.
    stream.write(counting(7999));
    EXPECT_FALSE(stream.hasNewChunk());
    // Braces make one sample with the value 8000, not 8000 samples.
    stream.write(std::vector<float>{8000});
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->chunk.size(), 16000u);
    EXPECT_EQ(std::count(chunk->chunk.begin(), chunk->chunk.begin() + 8000, 0.0f), 8000);
    EXPECT_EQ(chunk->chunk[8000], 1);
    // The silence lies before the stream's start, hence 10.0 - 0.5.
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 9.5);
}

TEST(AudioStreamTest, RampUpGrowsTheFirstChunksByOneHop) {
    AudioStream stream(halfSecondHop(Startup::rampUpChunkSize));
    std::vector<std::pair<std::size_t, double>> seen;
    stream.bind([&](std::vector<float> samples, double start) { seen.emplace_back(samples.size(), start); });
    // The first write yields a chunk of one hop. The second yields a full chunk that again starts
    // at 10.0, because the ramp grows the chunk before the start begins to move by 0.5.
    for (int i = 0; i < 5; ++i)
        stream.write(counting(8000, 1 + 8000.0f * i));
    const std::vector<std::pair<std::size_t, double>> expected{
        {8000, 10.0}, {16000, 10.0}, {16000, 10.5}, {16000, 11.0}, {16000, 11.5}};
    EXPECT_EQ(seen, expected);
}

TEST(AudioStreamTest, MostRecentKeepsOnlyTheNewestChunk) {
    AudioStream stream({.chunkingStrategy = Strategy::useMostRecent});
    std::vector<AudioStream::Chunk> seen;
    stream.bind([&](std::vector<float> samples, double start) { seen.push_back({std::move(samples), start}); });
    // Five chunks arrive in one write, but the callback runs once, with samples 64,001 to 80,000,
    // and the start time still counts the four skipped seconds.
    stream.write(counting(5 * 16000));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].chunk, counting(16000, 4 * 16000 + 1));
    EXPECT_DOUBLE_EQ(seen[0].chunkStartTime, 4.0);
}

TEST(AudioStreamTest, TimestampsInsertSilenceOrOverwrite) {
    // The timestamp names the end of a block. The second block would end at 0.5 s but claims 1.5
    // s, so 16,000 zeros go in; the first chunk shows 12,000 of them.
    AudioStream gap;
    gap.write(counting(4000));
    // The block's end one second later than where it would end: a second of zeros first.
    gap.write(counting(4000, 4001), 4000.0 / 16000 + 4000.0 / 16000 + 1.0);
    auto chunk = gap.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk[3999], 4000);
    EXPECT_EQ(std::count(chunk->chunk.begin() + 4000, chunk->chunk.end(), 0.0f), 12000);

    AudioStream overlap;
    overlap.write(counting(12000));
    // The block would end at 1.25 s but claims 0.75 s, so it starts at 0.25 s, sample 4000. The
    // next write continues from its end, sample 12,000.
    overlap.write(counting(8000, 100001), (12000.0 + 8000.0) / 16000 - 0.5);
    // Half a second back: the block overwrote samples 4000 ... 11999.
    overlap.write(counting(4000, 200001));
    chunk = overlap.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk[3999], 4000);
    EXPECT_EQ(chunk->chunk[4000], 100001);
    EXPECT_EQ(chunk->chunk[12000], 200001);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);
}

TEST(AudioStreamTest, WithoutACallbackChunksWaitToBeRead) {
    AudioStream stream(halfSecondHop(Startup::waitForFullChunk));
    // An empty write changes nothing.
    stream.write({});
    EXPECT_FALSE(stream.hasNewChunk());
    stream.write(counting(24000)); // exactly the capacity
    // 24,000 samples hold two overlapping chunks, from samples 1 and 8001. The remaining 8000 are
    // the overlap that the next write completes.
    auto chunks = drain(stream);
    ASSERT_EQ(chunks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(chunks[i].chunk.front(), 1 + 8000.0f * i);
        EXPECT_DOUBLE_EQ(chunks[i].chunkStartTime, 10.0 + 0.5 * i);
    }
    stream.write(counting(8000, 24001));
    const auto asDeque = stream.withChunkIfAvailable<std::deque<float>>(
        [](std::deque<float> samples, double start) { return std::make_pair(samples.front(), start); });
    ASSERT_TRUE(asDeque);
    EXPECT_EQ(asDeque->first, 16001);
    EXPECT_DOUBLE_EQ(asDeque->second, 11.0);
    // Just the overlap is left, so the callback does not run and even a void callback reports a
    // false result.
    EXPECT_FALSE(stream.withChunkIfAvailable([](std::vector<float>, double) {}));
}

TEST(AudioStreamTest, CallbacksMayFailUnbindOrWriteBack) {
    AudioStream stream(halfSecondHop(Startup::waitForFullChunk));
    int calls = 0;
    stream.bind([&](std::vector<float>, double) {
        if (++calls == 1) throw std::runtime_error("consumer down");
    });
    // The exception leaves through write(). The chunk given to the failing callback is used up,
    // not offered again.
    EXPECT_THROW(stream.write(counting(24000)), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(stream.hasNewChunk()); // the other ready chunk stays
    // One sample completes no new chunk, so this second call delivers the one left waiting.
    stream.write(counting(1, 24001));
    EXPECT_EQ(calls, 2);

    std::vector<float> fed;
    stream.bind([&](std::vector<float> samples, double) {
        // Unbinding first keeps the write below from calling this callback again and again, since
        // a full chunk written back makes another ready. The lambda uses its captures after this
        // line, so the stream must keep it alive until it returns.
        stream.unbind();
        stream.write(samples); // a callback may use the stream
        fed = std::move(samples);
    });
    stream.write(counting(8000, 40001));
    EXPECT_FALSE(fed.empty());

    std::vector<std::deque<float>> asDeques;
    stream.bind<std::deque<float>>(std::function<void(std::deque<float>, double)>(
        [&](std::deque<float> samples, double) { asDeques.push_back(std::move(samples)); }));
    stream.write(counting(16000));
    EXPECT_FALSE(asDeques.empty());
}

TEST(AudioStreamTest, AsyncCallbacksRunOnTheQueue) {
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue queue(clock);
    AudioStream stream(halfSecondHop(Startup::waitForFullChunk));
    std::vector<double> starts;
    stream.bindAsync([&](std::vector<float>, double start) { starts.push_back(start); }, queue);
    // Two chunks are posted but neither callback runs until the manual queue is driven, which
    // keeps the test free of timing.
    stream.write(counting(24000));
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(queue.runUntilIdle(), 2u);
    EXPECT_EQ(starts, (std::vector<double>{10.0, 10.5}));
}

TEST(AudioStreamTest, BuffersAndSampleBuffersAreConvertedToTheStreamRate) {
    AudioStream stream({.chunkDuration = 0.05, .bufferCapacitySeconds = 1.0});
    auto format =
        *platform::audio::AudioFormat::make(platform::audio::AudioFormat::CommonFormat::float32, 48000, 1, false);
    auto buffer = platform::audio::PCMBuffer::make(format, 4800);
    buffer->setFrameLength(4800);
    const auto tone = testsupport::audio::sine(1000, 48000, 4800);
    std::copy(tone.begin(), tone.end(), buffer->floatChannelData()[0]);
    stream.write(*buffer);
    stream.write(platform::audio::SampleBuffer::copying(*buffer));
    // Each buffer holds 4800 samples at 48 kHz, or 1600 at 16 kHz. Two of them fill four chunks at
    // best; accepting three leaves room for samples the converter still holds back.
    const auto chunks = drain(stream);
    EXPECT_GE(chunks.size(), 3u); // about 3,200 samples in chunks of 800
    EXPECT_EQ(chunks[0].chunk.size(), 800u);
    // Without a format the samples cannot be converted, so the write throws.
    EXPECT_THROW(stream.write(platform::audio::SampleBuffer(std::nullopt, 1, {})), AudioConverterError);
}

TEST(AudioStreamTest, ConcurrentWritersAndReadersSeeWholeChunks) {
    AudioStream stream({.chunkDuration = 0.01, .bufferCapacitySeconds = 10.0}); // room for everything
    std::atomic<bool> done{false};
    std::atomic<std::size_t> samplesRead{0};
    std::thread reader([&] {
        // done is set after the last write, so once it reads true the remaining chunks are already
        // in the stream and hasNewChunk() decides when to stop.
        while (!done.load() || stream.hasNewChunk()) {
            if (auto chunk = stream.readChunkIfAvailable()) samplesRead += chunk->chunk.size();
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i)
            stream.write(counting(160));
        done = true;
    });
    writer.join();
    reader.join();
    // Chunks do not overlap and the capacity of 160,000 samples exceeds the 32,000 written, so the
    // total must match exactly.
    EXPECT_EQ(samplesRead.load(), 200u * 160);
}

TEST(AudioBufferTest, RingKeepsTheNewestAndHandsOutChunksInOrder) {
    testsupport::LogCapture log;
    AudioBuffer buffer(8);
    buffer.append(counting(5));
    EXPECT_EQ(buffer.availableSamples(), 5);
    EXPECT_FLOAT_EQ(buffer.utilization(), 5.0f / 8);
    EXPECT_EQ(buffer.getChunk(3), counting(3));
    // Two samples are left, 4 and 5. The refused requests take nothing, so the partial read still
    // gets both.
    EXPECT_FALSE(buffer.getChunk(3));
    EXPECT_FALSE(buffer.getChunkWithPartial(3, false));
    EXPECT_EQ(buffer.getChunkWithPartial(3, true), counting(2, 4));

    buffer.append(counting(6, 6));  // wraps around the end of the ring
    buffer.append(counting(4, 12)); // two over: 6 and 7 are dropped
    EXPECT_TRUE(log.contains("dropped 2 oldest samples"));
    EXPECT_EQ(buffer.peekAvailable(), counting(8, 8));
    buffer.append(counting(20, 100)); // longer than the ring: only its newest 8 stay
    EXPECT_EQ(buffer.getChunk(8), counting(8, 112));

    // Successful reads are recorded with positions counted over everything appended, with an
    // exclusive end. Refused requests and peekAvailable() leave no record.
    const auto chunks = buffer.processedChunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].startSample, 0);
    EXPECT_EQ(chunks[1].startSample, 3);
    EXPECT_EQ(chunks[1].endSample, 5);
    EXPECT_EQ(chunks[2].startSample, 27); // 5 + 6 + 4 + 20 appended, the last 8 taken
    buffer.clear();
    EXPECT_EQ(buffer.availableSamples(), 0);
    EXPECT_TRUE(buffer.processedChunks().empty());
    // Asking for zero samples gives no chunk instead of an empty one.
    EXPECT_FALSE(buffer.getChunk(0));
    AudioBuffer none(0);
    none.append(counting(3));
    // With no capacity the ratio would be 0 / 0, so it is reported as 0.
    EXPECT_EQ(none.utilization(), 0.0f);
}
