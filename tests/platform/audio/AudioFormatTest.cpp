/*
 * Covers audio storage in three layers: which formats may exist, how a PCMBuffer lays out memory
 * for a format, and how a SampleBuffer copies frames out into a buffer list. AudioFormat::make
 * returns an empty optional for values it refuses, while SampleBuffer reports faults as status
 * codes and setFrameLength throws. A buffer list points into its PCMBuffer's own memory and takes
 * its byte sizes from the frame length, so the frame length is set before the list is requested.
 */
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/audio/SampleBuffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace platform::audio;
using Kind = AudioFormat::CommonFormat;

TEST(AudioFormatTest, OnlyFiniteRatesAndBoundedChannelCountsMakeAFormat) {
    struct Case {
        double rate;
        std::uint32_t channels;
        bool valid;
    };
    // The rate must be finite and above zero but need not be whole, as 0.5 shows. Channel counts
    // run from 1 up to and including maxChannelCount.
    const Case cases[] = {{16000, 1, true},
                          {0.5, AudioFormat::maxChannelCount, true},
                          {0, 1, false},
                          {-16000, 1, false},
                          {std::numeric_limits<double>::quiet_NaN(), 1, false},
                          {std::numeric_limits<double>::infinity(), 1, false},
                          {16000, 0, false},
                          {16000, AudioFormat::maxChannelCount + 1, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(AudioFormat::make(Kind::float32, c.rate, c.channels, false).has_value(), c.valid)
            << c.rate << " Hz, " << c.channels << " ch";
    }
}

TEST(AudioFormatTest, StreamDescriptionRoundTripsAndUnknownKindsAreRefused) {
    for (Kind kind : AudioFormat::allCommonFormats) {
        for (bool interleaved : {false, true}) {
            auto format = AudioFormat::make(kind, 44100, 2, interleaved);
            ASSERT_TRUE(format);
            EXPECT_EQ(AudioFormat::make(format->streamDescription()), format) << format->description();
        }
    }
    // The fields are rate, flags, bits and channels. A 24-bit integer is well described but
    // matches no common format.
    AudioStreamDescription int24{48000, AudioStreamDescription::formatIsSignedInteger, 24, 1};
    EXPECT_FALSE(AudioFormat::make(int24));
    // A width of 32 bits does not tell float from integer, so a description without either flag is
    // refused.
    AudioStreamDescription neither{48000, 0, 32, 1};
    EXPECT_FALSE(AudioFormat::make(neither));
    // Contradictory flags are refused; neither one takes precedence.
    AudioStreamDescription both{
        48000, AudioStreamDescription::formatIsFloat | AudioStreamDescription::formatIsSignedInteger, 32, 1};
    EXPECT_FALSE(AudioFormat::make(both));
}

TEST(AudioFormatTest, DescriptionNamesEveryField) {
    EXPECT_EQ(AudioFormat::make(Kind::int16, 44100, 2, true)->description(),
              "<AudioFormat: 2 ch, 44100 Hz, Int16, interleaved>");
    EXPECT_EQ(AudioFormat::make(Kind::float32, 16000, 1, false)->description(),
              "<AudioFormat: 1 ch, 16000 Hz, Float32, deinterleaved>");
}

TEST(PCMBufferTest, LayoutFollowsTheFormat) {
    auto planar = PCMBuffer::make(*AudioFormat::make(Kind::float32, 16000, 3, false), 10);
    ASSERT_TRUE(planar);
    // Deinterleaved audio has one block per channel with samples side by side. The interleaved
    // buffer further down has a single block, and its stride equals the channel count.
    EXPECT_EQ(planar->blockCount(), 3u);
    EXPECT_EQ(planar->stride(), 1u);
    ASSERT_NE(planar->floatChannelData(), nullptr);
    // The accessor for the other sample type returns null; it does not reinterpret the memory.
    EXPECT_EQ(planar->int16ChannelData(), nullptr);
    // A new buffer is zeroed over its whole capacity, before any frame length is set.
    for (std::uint32_t c = 0; c < 3; ++c) {
        for (std::uint32_t i = 0; i < 10; ++i)
            EXPECT_EQ(planar->floatChannelData()[c][i], 0.0f);
    }
    planar->setFrameLength(4);
    auto list = planar->audioBufferList();
    ASSERT_EQ(list.buffers.size(), 3u);
    EXPECT_EQ(list.buffers[1].numberChannels, 1u);
    // 4 frames of 4 bytes: the size follows the frame length, not the capacity of 10 frames, which
    // would give 40.
    EXPECT_EQ(list.buffers[1].dataByteSize, 16u);
    EXPECT_EQ(list.buffers[1].data, planar->floatChannelData()[1]);

    auto interleaved = PCMBuffer::make(*AudioFormat::make(Kind::int16, 16000, 2, true), 10);
    ASSERT_TRUE(interleaved);
    EXPECT_EQ(interleaved->blockCount(), 1u);
    EXPECT_EQ(interleaved->stride(), 2u);
    EXPECT_EQ(interleaved->floatChannelData(), nullptr);
    interleaved->setFrameLength(10);
    // 10 frames x 2 channels x 2 bytes, all in the one block.
    EXPECT_EQ(interleaved->audioBufferList().buffers.at(0).dataByteSize, 40u);
}

TEST(PCMBufferTest, FrameLengthIsBoundedByCapacityAndEmptyBuffersExist) {
    // Zero capacity makes a real buffer, not a failed make; it accepts length 0 and nothing
    // longer.
    auto buffer = PCMBuffer::make(*AudioFormat::make(Kind::float32, 16000, 1, false), 0);
    ASSERT_TRUE(buffer);
    EXPECT_NO_THROW(buffer->setFrameLength(0));
    EXPECT_THROW(buffer->setFrameLength(1), std::out_of_range);
}

namespace {

// Builds a full buffer whose sample value names its place: channel 1, frame 3 holds 103, stored at
// index 3 * 2 + 1 = 7 when stereo is interleaved. The format must be float32, since
// floatChannelData is null for other kinds. Channels stay distinct up to 100 frames.
std::unique_ptr<PCMBuffer> ramp(const AudioFormat& format, std::uint32_t frames) {
    auto buffer = PCMBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelCount(); ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float value = static_cast<float>(c * 100 + i);
            if (format.isInterleaved()) {
                buffer->floatChannelData()[0][i * format.channelCount() + c] = value;
            } else {
                buffer->floatChannelData()[c][i] = value;
            }
        }
    }
    return buffer;
}

} // namespace

TEST(SampleBufferTest, CopiesFramesInEitherLayout) {
    for (bool interleaved : {false, true}) {
        auto format = *AudioFormat::make(Kind::float32, 16000, 2, interleaved);
        auto source = ramp(format, 6);
        auto sample = SampleBuffer::copying(*source);
        ASSERT_NE(sample.formatDescription(), nullptr);
        EXPECT_EQ(sample.formatDescription()->streamDescription, format.streamDescription());
        EXPECT_EQ(sample.numSamples(), 6);

        auto target = PCMBuffer::make(format, 4);
        target->setFrameLength(4);
        auto list = target->audioBufferList();
        // Copies frames 2 to 5 of the 6. The list points at target's memory, so the result is read
        // from target.
        ASSERT_EQ(sample.copyPCMData(2, 4, list), SampleBuffer::noErr);
        auto expected = ramp(format, 6);
        // Eight floats are 4 frames of 2 channels. Interleaved, i is the plain index and the
        // source starts at 4, two skipped frames of two samples; i = 5 expects 104. Deinterleaved,
        // i / 4 is the channel and i % 4 the frame; i = 5 is channel 1, frame 1, which expects
        // source frame 3, or 103.
        for (std::size_t i = 0; i < 8; ++i) {
            const float* got = interleaved ? target->floatChannelData()[0] : target->floatChannelData()[i / 4];
            const std::size_t at = interleaved ? i : i % 4;
            const float want =
                interleaved ? expected->floatChannelData()[0][4 + i] : expected->floatChannelData()[i / 4][2 + i % 4];
            EXPECT_EQ(got[at], want) << "interleaved=" << interleaved << " i=" << i;
        }
    }
}

TEST(SampleBufferTest, ReportsEachFaultAsAStatus) {
    auto format = *AudioFormat::make(Kind::float32, 16000, 1, false);
    // The ramp buffer is destroyed at the end of this statement, so the sample buffer must hold
    // its own copy of the data.
    auto source = SampleBuffer::copying(*ramp(format, 4));
    auto small = PCMBuffer::make(format, 2);
    small->setFrameLength(2);
    auto smallList = small->audioBufferList();
    auto room = PCMBuffer::make(format, 4);
    room->setFrameLength(4);
    auto roomList = room->audioBufferList();
    AudioBufferList empty;

    // 16 bytes is exactly 4 mono float frames, which leaves the description as the only fault in
    // the first two; the third has a good description but is one byte short.
    SampleBuffer noDescription(std::nullopt, 4, std::vector<std::byte>(16));
    SampleBuffer noStream(AudioFormatDescription{}, 4, std::vector<std::byte>(16));
    SampleBuffer shortData(AudioFormatDescription{format.streamDescription()}, 4, std::vector<std::byte>(15));

    EXPECT_EQ(noDescription.copyPCMData(0, 4, roomList), SampleBuffer::errorInvalidMediaFormat);
    EXPECT_EQ(noStream.copyPCMData(0, 4, roomList), SampleBuffer::errorInvalidMediaFormat);
    EXPECT_EQ(shortData.copyPCMData(0, 4, roomList), SampleBuffer::errorInvalidRange);
    // Frames 1 to 4 would need a fifth frame, and the source has 4.
    EXPECT_EQ(source.copyPCMData(1, 4, roomList), SampleBuffer::errorInvalidRange);
    EXPECT_EQ(source.copyPCMData(-1, 1, roomList), SampleBuffer::errorInvalidRange);
    // 16 bytes are needed and the list offers 8; the list without buffers below offers none.
    EXPECT_EQ(source.copyPCMData(0, 4, smallList), SampleBuffer::errorArrayTooSmall);
    EXPECT_EQ(source.copyPCMData(0, 4, empty), SampleBuffer::errorArrayTooSmall);
    // Starting at the very end is allowed when no frames are asked for.
    EXPECT_EQ(source.copyPCMData(4, 0, roomList), SampleBuffer::noErr);
}
