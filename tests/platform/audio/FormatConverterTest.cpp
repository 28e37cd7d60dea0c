/*
 * Feeds known float samples through FormatConverter and checks what comes out. bufferOf encodes
 * the floats in the sample kind and layout of a source format; convertAll then hands that buffer
 * over in pieces, drains the converter and returns the samples together with the status of each
 * call. Same-rate conversions are compared exactly, while resampled output is judged by length,
 * peak frequency and amplitude. The last tests call the converter directly to check refusals,
 * errors and the end of the stream. convertAll reads its output as float32, so it needs a
 * converter with a float32 output format.
 */
#include "platform/audio/FormatConverter.hpp"

#include "tests/support/AudioFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace platform::audio;
using Kind = AudioFormat::CommonFormat;
using Status = FormatConverter::OutputStatus;
using InputStatus = FormatConverter::InputStatus;

namespace {

// The result of make is dereferenced unchecked, so pass only combinations that AudioFormat::make
// accepts.
AudioFormat format(Kind kind, double rate, std::uint32_t channels, bool interleaved = false) {
    return *AudioFormat::make(kind, rate, channels, interleaved);
}

// A buffer holding `channels` (float values, stored in the buffer's own sample kind).
std::unique_ptr<PCMBuffer> bufferOf(const AudioFormat& fmt, const std::vector<std::vector<float>>& channels) {
    // The first channel sets the frame count. There must be at least one channel, one entry for
    // each channel of fmt, and none shorter than the first.
    const auto frames = static_cast<std::uint32_t>(channels.front().size());
    auto buffer = PCMBuffer::make(fmt, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < fmt.channelCount(); ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Interleaved samples all share block 0; otherwise each channel has a block of its
            // own. In stereo, frame 3 of channel 1 goes to index 3 * 2 + 1 = 7 of block 0, or to
            // index 3 of block 1.
            const std::size_t at = fmt.isInterleaved() ? i * fmt.channelCount() + c : i;
            const std::size_t block = fmt.isInterleaved() ? 0 : c;
            const float v = channels[c][i];
            switch (fmt.commonFormat()) {
            case Kind::float32: reinterpret_cast<float*>(buffer->blockData(block))[at] = v; break;
            case Kind::float64: reinterpret_cast<double*>(buffer->blockData(block))[at] = v; break;
            case Kind::int16:
                // Full scale is 2^15: 0.5 becomes 16384 and 1/1024 becomes 32. Samples must stay
                // below 1.0, which would give 32768, one more than an int16 holds.
                reinterpret_cast<std::int16_t*>(buffer->blockData(block))[at] = static_cast<std::int16_t>(v * 32768);
                break;
            case Kind::int32:
                // Full scale is 2^31, so 0.5 becomes 1073741824, and 1.0 would again be just out
                // of range.
                reinterpret_cast<std::int32_t*>(buffer->blockData(block))[at] =
                    static_cast<std::int32_t>(static_cast<double>(v) * 2147483648.0);
                break;
            }
        }
    }
    return buffer;
}

// Runs a whole conversion: the input handed over in pieces of `piece` frames (a noDataNow
// answer between pieces), output collected in buffers of `outCapacity` frames.
struct Run {
    // One vector per output channel, de-interleaved whatever the layout of the output buffer.
    std::vector<std::vector<float>> channels;
    // One entry per convert call, in order, including the one that ended the run.
    std::vector<Status> statuses;
};
Run convertAll(FormatConverter& converter, const PCMBuffer& input, std::uint32_t piece, std::uint32_t outCapacity) {
    const auto& out = converter.outputFormat();
    Run run{std::vector<std::vector<float>>(out.channelCount()), {}};
    std::vector<std::unique_ptr<PCMBuffer>> pieces;
    // Five frames in pieces of 2 become parts of 2, 2 and 1. A piece of 0 would never advance the
    // loop.
    for (std::uint32_t start = 0; start < input.frameLength(); start += piece) {
        const std::uint32_t n = std::min(piece, input.frameLength() - start);
        auto part = PCMBuffer::make(input.format(), n);
        part->setFrameLength(n);
        // The same byte range is cut from each block. With a stride of 2 and 2-byte samples, a
        // part starting at frame 2 begins 8 bytes in.
        const std::size_t bytes = std::size_t{n} * input.stride() * input.format().bytesPerSample();
        const std::size_t offset = std::size_t{start} * input.stride() * input.format().bytesPerSample();
        for (std::size_t b = 0; b < input.blockCount(); ++b) {
            std::copy_n(input.blockData(b) + offset, bytes, part->blockData(b));
        }
        pieces.push_back(std::move(part));
    }
    std::size_t next = 0;
    bool pause = true; // the first request finds no data yet
    // The converter gets a plain pointer; pieces keeps ownership and outlives all the convert
    // calls below.
    auto block = [&](std::uint32_t, InputStatus& status) -> const PCMBuffer* {
        // Tested before the pause, so the end follows the last piece directly, with no noDataNow
        // in between.
        if (next == pieces.size()) {
            status = InputStatus::endOfStream;
            return nullptr;
        }
        // The flag flips on each request, so two pieces are answered as noDataNow, data,
        // noDataNow, data, endOfStream.
        pause = !pause;
        if (!pause) {
            status = InputStatus::noDataNow;
            return nullptr;
        }
        status = InputStatus::haveData;
        return pieces[next++].get();
    };
    // One output buffer serves all calls, so its frames have to be copied out before the next
    // convert.
    auto output = PCMBuffer::make(out, outCapacity);
    // The bound stops the loop if the converter never reports an end.
    for (int guard = 0; guard < 100000; ++guard) {
        std::optional<platform::PlatformError> error;
        const Status status = converter.convert(*output, error, block);
        run.statuses.push_back(status);
        EXPECT_FALSE(error) << error->what();
        if (status == Status::error) break;
        // Frames are taken before the endOfStream check, so those that arrive together with the
        // final status are kept.
        for (std::uint32_t c = 0; c < out.channelCount(); ++c) {
            for (std::uint32_t i = 0; i < output->frameLength(); ++i) {
                run.channels[c].push_back(out.isInterleaved()
                                              ? output->floatChannelData()[0][i * out.channelCount() + c]
                                              : output->floatChannelData()[c][i]);
            }
        }
        if (status == Status::endOfStream) break;
    }
    return run;
}

bool contains(const std::vector<Status>& statuses, Status status) {
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

} // namespace

// Samples are compared with ==, which works because these values are short binary fractions that
// int16 and int32 hold exactly. Only the mean of three channels rounds, so its expected value
// multiplies by a float 1/3; dividing by 3 could differ in the last bit.
TEST(FormatConverterTest, SameRateConversionDecodesMixesAndSpreadsExactly) {
    const std::vector<float> left{0.5f, -0.25f, 0.125f, 0.0f, 1.0f / 1024};
    const std::vector<float> right{0.25f, 0.25f, -0.125f, -0.5f, 0.0f};
    const std::vector<float> third{-0.75f, 0.5f, 0.0f, 0.5f, 0.25f};
    struct Case {
        AudioFormat from;
        AudioFormat to;
        std::vector<std::vector<float>> in;
        std::vector<std::vector<float>> expected;
    };
    auto mean2 = [&](std::size_t i) { return (left[i] + right[i]) * 0.5f; };
    std::vector<float> stereoMean, threeMean;
    for (std::size_t i = 0; i < left.size(); ++i) {
        stereoMean.push_back(mean2(i));
        threeMean.push_back((left[i] + right[i] + third[i]) * (1.0f / 3.0f));
    }
    // Mixing to mono averages the channels, so 0.5 and 0.25 give 0.375, and mono to stereo repeats
    // the one channel in both. The last row changes nothing and must return its input.
    const Case cases[] = {
        {format(Kind::int16, 8000, 2, true), format(Kind::float32, 8000, 1), {left, right}, {stereoMean}},
        {format(Kind::int32, 8000, 2, false), format(Kind::float32, 8000, 2), {left, right}, {left, right}},
        {format(Kind::float64, 8000, 1), format(Kind::float32, 8000, 2, true), {left}, {left, left}},
        {format(Kind::float32, 8000, 3, true), format(Kind::float32, 8000, 1), {left, right, third}, {threeMean}},
        {format(Kind::float32, 8000, 2), format(Kind::float32, 8000, 2), {left, right}, {left, right}},
    };
    for (const auto& c : cases) {
        auto converter = FormatConverter::make(c.from, c.to);
        ASSERT_TRUE(converter) << c.from.description();
        auto input = bufferOf(c.from, c.in);
        // Input pieces of 2 frames and output buffers of 3 have different boundaries, so a frame
        // lost or repeated at either edge would show.
        auto run = convertAll(*converter, *input, 2, 3);
        EXPECT_EQ(run.channels, c.expected) << c.from.description() << " -> " << c.to.description();
        EXPECT_EQ(run.statuses.back(), Status::endOfStream);
        // This status comes from the noDataNow answers: the converter has to hand control back and
        // carry on in a later call.
        EXPECT_TRUE(contains(run.statuses, Status::inputRanDry));
    }
}

TEST(FormatConverterTest, ResamplingKeepsTheToneAndScalesTheLength) {
    const auto tone = testsupport::audio::sine(1000, 48000, 48000);
    for (auto algorithm : {FormatConverter::SampleRateConverterAlgorithm::normal,
                           FormatConverter::SampleRateConverterAlgorithm::mastering}) {
        auto converter = FormatConverter::make(format(Kind::float32, 48000, 1), format(Kind::float32, 16000, 1));
        converter->setSampleRateConverterAlgorithm(algorithm);
        converter->setSampleRateConverterQuality(FormatConverter::maxQuality);
        auto input = bufferOf(converter->inputFormat(), {tone});
        // 48000 frames in pieces of 7000 make six full pieces and one of 6000, so the resampler
        // must carry its state across uneven joins.
        auto run = convertAll(*converter, *input, 7000, 1000);
        const auto& out = run.channels[0];
        // A third of the rate gives a third of the frames, 48000 / 3 = 16000, with two frames of
        // leeway.
        EXPECT_NEAR(static_cast<double>(out.size()), 16000, 2);
        EXPECT_EQ(testsupport::audio::peakFrequency(out, 16000), 1000);
        // Away from the edges the amplitude is kept.
        float peak = 0;
        // Only the middle half is measured, leaving out 4000 frames at each end, where the filter
        // runs into the start and end of the signal.
        for (std::size_t i = 4000; i < 12000; ++i)
            peak = std::max(peak, std::abs(out[i]));
        EXPECT_NEAR(peak, 0.5f, 0.01f);
    }
}

// Each channel carries a tone of its own, so swapped or mixed channels would show up as the wrong
// peak frequency.
TEST(FormatConverterTest, AStereoUpsampleKeepsBothChannels) {
    auto converter = FormatConverter::make(format(Kind::int16, 8000, 2, true), format(Kind::float32, 16000, 2));
    auto input = bufferOf(converter->inputFormat(),
                          {testsupport::audio::sine(500, 8000, 8000), testsupport::audio::sine(1500, 8000, 8000)});
    // The input comes as a single piece, while about 16000 output frames need at least four
    // buffers of 4096.
    auto run = convertAll(*converter, *input, 8000, 4096);
    ASSERT_EQ(run.channels.size(), 2u);
    EXPECT_NEAR(static_cast<double>(run.channels[0].size()), 16000, 2);
    EXPECT_EQ(testsupport::audio::peakFrequency(run.channels[0], 16000, 50), 500);
    EXPECT_EQ(testsupport::audio::peakFrequency(run.channels[1], 16000, 50), 1500);
}

TEST(FormatConverterTest, RefusesWhatItCannotConvert) {
    // The two pairs differ only in sample kind and only in channel count, so each refusal has a
    // single cause. make reports it with an empty result, not an exception.
    EXPECT_FALSE(FormatConverter::make(format(Kind::float32, 16000, 1), format(Kind::int16, 16000, 1)));
    EXPECT_FALSE(FormatConverter::make(format(Kind::float32, 16000, 2), format(Kind::float32, 16000, 3)));

    auto converter = FormatConverter::make(format(Kind::float32, 16000, 1), format(Kind::float32, 8000, 1));
    std::optional<platform::PlatformError> error;
    auto wrongOutput = PCMBuffer::make(format(Kind::float32, 16000, 1), 10);
    // No input block is passed, so the output format has to be checked before any input is
    // requested.
    EXPECT_EQ(converter->convert(*wrongOutput, error, nullptr), Status::error);
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("output buffer format"), std::string::npos);

    auto output = PCMBuffer::make(converter->outputFormat(), 10);
    auto stereo = bufferOf(format(Kind::float32, 16000, 2), {{0.1f}, {0.2f}});
    error.reset();
    auto wrongInput = [&](std::uint32_t, InputStatus& status) -> const PCMBuffer* {
        status = InputStatus::haveData;
        return stereo.get();
    };
    // The message now names the input buffer, which shows that the earlier output mismatch did not
    // stop the converter from asking for input.
    EXPECT_EQ(converter->convert(*output, error, wrongInput), Status::error);
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("input buffer format"), std::string::npos);
    // A failed converter stays failed.
    error.reset();
    EXPECT_EQ(converter->convert(*output, error, wrongInput), Status::error);
}

// The first call asks for input and learns that the stream is over. The second must answer from
// remembered state, so the block is called once for the two calls, and no frames come out.
TEST(FormatConverterTest, EndOfStreamIsFinal) {
    auto converter = FormatConverter::make(format(Kind::float32, 16000, 1), format(Kind::float32, 8000, 1));
    auto output = PCMBuffer::make(converter->outputFormat(), 10);
    int asked = 0;
    auto nothing = [&](std::uint32_t, InputStatus& status) -> const PCMBuffer* {
        ++asked;
        status = InputStatus::endOfStream;
        return nullptr;
    };
    std::optional<platform::PlatformError> error;
    EXPECT_EQ(converter->convert(*output, error, nothing), Status::endOfStream);
    EXPECT_EQ(converter->convert(*output, error, nothing), Status::endOfStream);
    EXPECT_EQ(output->frameLength(), 0u);
    EXPECT_EQ(asked, 1);
}
