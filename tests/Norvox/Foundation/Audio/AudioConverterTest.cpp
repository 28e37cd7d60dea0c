/*
 * Checks that audio from arrays, buffers, files and sample buffers comes out as mono floats at the
 * converter's target rate. Generated sine tones stand in for recordings: the output length shows
 * that the rate is right, and the strongest frequency shows that the content survived. Mono and
 * stereo input is converted by the platform, while three or more channels are averaged and
 * interpolated by hand, so those results can be compared exactly. The remaining tests cover read
 * faults, damaged headers, refused rates and the error case that each bad sample buffer leads to.
 */
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Audio/AudioConverterError.hpp"
#include "platform/audio/AudioError.hpp"
#include "platform/audio/MemoryAudioReader.hpp"

#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>

using norvox::AudioConverter;
using norvox::AudioConverterError;
using namespace platform::audio;
using Kind = AudioFormat::CommonFormat;
using testsupport::audio::sine;

namespace {

// The result of make is dereferenced unchecked, so callers must pass a combination that it
// accepts.
AudioFormat format(Kind kind, double rate, std::uint32_t channels, bool interleaved = false) {
    return *AudioFormat::make(kind, rate, channels, interleaved);
}

// The first channel sets the capacity, so there must be at least one channel and none may be
// longer than the first.
std::unique_ptr<PCMBuffer> floatBuffer(double rate, const std::vector<std::vector<float>>& channels) {
    auto buffer = PCMBuffer::make(format(Kind::float32, rate, static_cast<std::uint32_t>(channels.size())),
                                  static_cast<std::uint32_t>(channels[0].size()));
    // Capacity is only the room allocated; the frame length says how many frames count as audio.
    buffer->setFrameLength(buffer->frameCapacity());
    for (std::size_t c = 0; c < channels.size(); ++c) {
        std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
    }
    return buffer;
}

// Runs the body and returns the case of the AudioConverterError it throws. Exceptions of other
// types pass through and fail the test by themselves.
template <typename F> AudioConverterError::Case caseOf(F&& body) {
    try {
        body();
    } catch (const AudioConverterError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no AudioConverterError";
    // Only there to return something after the failure is recorded; no caller expects this case.
    return AudioConverterError::Case::conversionFailed;
}

} // namespace

TEST(AudioConverterTest, ErrorDescriptionsAreFixed) {
    using E = AudioConverterError;
    // A null exception pointer falls back to "Unknown error", while a real one contributes its own
    // text.
    const std::pair<E, const char*> cases[] = {
        {E::conversionFailed(nullptr), "Audio conversion failed: Unknown error"},
        {E::conversionFailed(std::make_exception_ptr(std::runtime_error("boom"))), "Audio conversion failed: boom"},
        {E::sampleBufferCopyFailed(-12737), "Failed to copy samples from CMSampleBuffer (status: -12737)"},
        {E::failedToCreateConverter(), "Failed to create audio converter"},
        {E::failedToCreateBuffer(), "Failed to create conversion buffer"},
        {E::sampleBufferFormatMissing(), "Sample buffer is missing a valid audio format description."},
        {E::failedToCreateSourceFormat(), "Failed to create a source audio format description for CMSampleBuffer."},
    };
    for (const auto& [error, text] : cases)
        EXPECT_STREQ(error.what(), text);
}

TEST(AudioConverterTest, TargetFormatDefaultsToSixteenKilohertzMono) {
    EXPECT_EQ(AudioConverter().targetFormat(), format(Kind::float32, 16000, 1));
    EXPECT_EQ(AudioConverter(24000.0).targetFormat(), format(Kind::float32, 24000, 1));
    // A rate of zero is refused on construction, before any audio is involved.
    EXPECT_THROW(AudioConverter(0.0), std::invalid_argument);
}

TEST(AudioConverterTest, ArraysAtTheTargetRateOrEmptyPassThrough) {
    AudioConverter converter;
    // Empty input gives empty output even though the rate differs from the target.
    EXPECT_TRUE(converter.resample({}, 48000).empty());
    const std::vector<float> samples{0.1f, -0.2f, 0.3f};
    EXPECT_EQ(converter.resample(samples, 16000), samples);
    auto target = floatBuffer(16000, {samples});
    EXPECT_EQ(converter.resampleBuffer(*target), samples);
}

TEST(AudioConverterTest, ResamplesATenthOfASecondAndKeepsTheTone) {
    AudioConverter converter;
    // 4800 samples at 48 kHz last 0.1 s, which is 1600 samples at 16 kHz. The small tolerance
    // leaves room for the resampler's handling of the edges.
    const auto out = converter.resample(sine(1000, 48000, 4800), 48000);
    EXPECT_NEAR(static_cast<double>(out.size()), 1600, 2);
    EXPECT_EQ(testsupport::audio::peakFrequency(out, 16000, 50), 1000);

    // A stereo buffer goes through the platform converter as well.
    auto stereo = floatBuffer(48000, {sine(1000, 48000, 4800), sine(1000, 48000, 4800)});
    const auto mixed = converter.resampleBuffer(*stereo);
    EXPECT_NEAR(static_cast<double>(mixed.size()), 1600, 2);
    EXPECT_EQ(testsupport::audio::peakFrequency(mixed, 16000, 50), 1000);
}

TEST(AudioConverterTest, ThreeOrMoreChannelsAreAveragedAndLinearlyInterpolated) {
    AudioConverter converter(4000.0);
    // Four frames at 3 kHz to 4 kHz: step 0.75, five outputs; the last falls on the last frame.
    auto buffer = floatBuffer(3000, {{0, 3, 6, 9}, {3, 0, 3, 0}, {0, 0, 0, 3}});
    // The mean of the three channels per frame: (0+3+0)/3 = 1, (3+0+0)/3 = 1, (6+3+0)/3 = 3 and
    // (9+0+3)/3 = 4.
    const std::vector<float> mono{1, 1, 3, 4};
    // The outputs sit at source positions 0, 0.75, 1.5, 2.25 and 3, and each weighs its two
    // neighbours by closeness. Position 2.25 gives 0.75 * 3 + 0.25 * 4 = 3.25. The results are
    // compared exactly, so a change in the arithmetic may show here as a rounding difference.
    const std::vector<float> expected{mono[0], 0.25f * mono[0] + mono[1] * 0.75f, 0.5f * mono[1] + mono[2] * 0.5f,
                                      0.75f * mono[2] + mono[3] * 0.25f, mono[3]};
    EXPECT_EQ(converter.resampleBuffer(*buffer), expected);

    // Seven frames at 8 Hz to 3 Hz: integer part of 7 / (8/3) = 2 outputs.
    auto longer = floatBuffer(8, {std::vector<float>(7, 1.5f), std::vector<float>(7, 0), std::vector<float>(7, 0)});
    // The channels hold 1.5, 0 and 0 throughout, so the mix is 0.5 wherever the positions fall.
    EXPECT_EQ(converter.linearResample(*longer, format(Kind::float32, 3, 1)), std::vector<float>(2, 0.5f));
    // Same rate: only the mix.
    EXPECT_EQ(converter.linearResample(*buffer, format(Kind::float32, 3000, 1)), mono);
}

TEST(AudioConverterTest, DebugModeLogsEachConversion) {
    testsupport::LogCapture log;
    AudioConverter converter(16000.0, true);
    converter.resample(std::vector<float>(4800, 0.1f), 48000);
    auto lines = log.messagesContaining("Audio conversion: 4800 samples \u2192 ");
    ASSERT_EQ(lines.size(), 1u);
    // The ratio is target over source: 16000 / 48000 = 0.33. The output count before it is left
    // open because it may vary slightly.
    EXPECT_NE(lines[0].find(" samples, ratio: 0.33"), std::string::npos) << lines[0];
    // Three channels take the manual path, which has a message of its own.
    converter.resampleBuffer(*floatBuffer(48000, {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}));
    EXPECT_TRUE(log.contains("Manual resampling: 3 channels \u2192 mono, 48000.0Hz \u2192 16000.0Hz"));
    AudioConverter quiet;
    // Drops the lines logged by the debug converter, so whatever is found afterwards comes from
    // the quiet one.
    log.clear();
    quiet.resample(std::vector<float>(4800, 0.1f), 48000);
    EXPECT_TRUE(log.entries().empty());
}

TEST(AudioConverterTest, FilesBecomeMonoAtTheTargetRate) {
    testsupport::TempDir dir;
    AudioConverter converter;
    testsupport::audio::writeAudioFile(dir / "tone.wav", 48000, {sine(1000, 48000, 48000)});
    const auto tone = converter.resampleAudioFile(dir / "tone.wav");
    EXPECT_NEAR(static_cast<double>(tone.size()), 16000, 4);
    EXPECT_EQ(testsupport::audio::peakFrequency(tone, 16000), 1000);

    // At the target rate the file is only mixed to mono.
    const auto left = sine(300, 16000, 20000), right = sine(700, 16000, 20000);
    testsupport::audio::writeAudioFile(dir / "stereo.wav", 16000, {left, right});
    const auto mixed = converter.resampleAudioFile(dir / "stereo.wav");
    ASSERT_EQ(mixed.size(), 20000u);
    // Sampling every 101st frame keeps the check quick and still covers both sides of the chunk
    // border at frame 16000.
    for (std::size_t i = 0; i < mixed.size(); i += 101)
        EXPECT_EQ(mixed[i], (left[i] + right[i]) * 0.5f);

    testsupport::audio::writeAudioFile(dir / "empty.wav", 44100, {{}});
    EXPECT_TRUE(converter.resampleAudioFile(dir / "empty.wav").empty());
    // A missing file surfaces as the platform's own error and is not wrapped in an
    // AudioConverterError.
    EXPECT_THROW(converter.resampleAudioFile(dir / "missing.wav"), platform::PlatformError);
}

TEST(AudioConverterTest, AReadFaultKeepsWhatWasReadUnlessNothingWas) {
    AudioConverter converter;
    const auto samples = sine(440, 16000, 48000);
    // Makes a three-second file at the target rate whose reads fail from the given frame on. As no
    // resampling is needed, the output can be compared with the source samples directly.
    auto failing = [&](std::int64_t afterFrame) {
        auto fault = MemoryAudioReader::Fault{afterFrame, audioError(AudioErrorCode::readFailed, "disk gone")};
        return AudioFile(std::make_unique<MemoryAudioReader>(16000, std::vector<std::vector<float>>{samples}, fault));
    };
    auto late = failing(32000); // chunks of one second: two succeed
    EXPECT_EQ(converter.resampleAudioFile(late), std::vector<float>(samples.begin(), samples.begin() + 32000));
    auto early = failing(0);
    // With nothing read there is no partial result to return, so the fault itself reaches the
    // caller.
    EXPECT_THROW(converter.resampleAudioFile(early), platform::PlatformError);

    // A real file cut in half fails mid-way and yields its first part, resampled.
    testsupport::TempDir dir;
    testsupport::audio::writeAudioFile(dir / "cut.flac", 48000, {sine(1000, 48000, 96000)},
                                       testsupport::audio::FileKind::flacPcm16);
    std::filesystem::resize_file(dir / "cut.flac", std::filesystem::file_size(dir / "cut.flac") / 2);
    const auto part = converter.resampleAudioFile(dir / "cut.flac");
    // The whole file would give 2 s * 16000 = 32000 samples. The bounds are loose because the cut
    // falls at a byte position, not at a known frame.
    EXPECT_GT(part.size(), 8000u);
    EXPECT_LT(part.size(), 32000u);
}

TEST(AudioConverterTest, RatesOutsideOneKilohertzTo768AreRefused) {
    AudioConverter converter;
    const auto samples = sine(100, 2000, 2000);
    // The values lie just outside both limits and far beyond them; the limits themselves are
    // accepted at the end of the test.
    for (double rate : {1.0, 999.0, 768001.0, 1e12}) {
        try {
            converter.resample(samples, rate);
            ADD_FAILURE() << "a rate of " << rate << " Hz was converted";
        } catch (const AudioConverterError& error) {
            EXPECT_EQ(error.errorCase(), AudioConverterError::Case::failedToCreateSourceFormat) << rate;
        }
        // The same rate is tried through a file, so that both ways in are known to apply the
        // limits.
        auto file = AudioFile(std::make_unique<MemoryAudioReader>(rate, std::vector<std::vector<float>>{samples}));
        EXPECT_THROW(converter.resampleAudioFile(file), AudioConverterError) << rate;
    }
    // 2000 samples at 1 kHz last two seconds, hence 32000 at the target rate.
    EXPECT_EQ(converter.resample(samples, 1000).size(), 32000u);
    EXPECT_FALSE(converter.resample(sine(1000, 768000, 7680), 768000).empty());
}

// A decoder whose header promises far more frames than its data holds, as a damaged stream's may.
class OverpromisingReader final : public AudioFileReader {
public:
    double sampleRate() const override { return 16000; }
    std::uint32_t channelCount() const override { return 1; }
    // Reserving 2^40 floats would take 4 TiB, so a converter that trusted this number could not
    // finish.
    std::int64_t frameCount() const override { return std::int64_t{1} << 40; }
    void seek(std::int64_t frame) override { position_ = frame; }
    // Delivers 0.25 until 16000 frames have been read, then returns 0 as the end of the data. At
    // position 15000 a request for 4096 frames yields 1000. The inner minimum keeps the remainder
    // from going negative after a seek past the end.
    std::uint32_t read(float* const* channels, std::uint32_t frames) override {
        const auto count = static_cast<std::uint32_t>(
            std::min<std::int64_t>(frames, 16000 - std::min<std::int64_t>(position_, 16000)));
        std::fill(channels[0], channels[0] + count, 0.25f);
        position_ += count;
        return count;
    }

private:
    std::int64_t position_ = 0;
};

TEST(AudioConverterTest, AHeaderThatPromisesTooMuchReservesNoMoreThanArrives) {
    AudioConverter converter;
    AudioFile file(std::make_unique<OverpromisingReader>());
    // One second of audio arrives and is returned in full; the shortfall against the header is not
    // treated as an error.
    EXPECT_EQ(converter.resampleAudioFile(file), std::vector<float>(16000, 0.25f));
}

TEST(AudioConverterTest, SampleBuffersAreCopiedThenConverted) {
    AudioConverter converter;
    auto interleaved = PCMBuffer::make(format(Kind::int16, 48000, 2, true), 4800);
    interleaved->setFrameLength(4800);
    const auto tone = sine(1000, 48000, 4800);
    for (std::uint32_t i = 0; i < 4800; ++i) {
        // Interleaved data lies behind the first channel pointer alone, with frame i at 2i for the
        // left and 2i + 1 for the right. Scaling by 32767 keeps samples within -1 to 1 inside the
        // int16 range.
        interleaved->int16ChannelData()[0][2 * i] = static_cast<std::int16_t>(tone[i] * 32767);
        interleaved->int16ChannelData()[0][2 * i + 1] = static_cast<std::int16_t>(tone[i] * 32767);
    }
    const auto sample = SampleBuffer::copying(*interleaved);
    auto copy = converter.extractAVAudioPCMBuffer(sample);
    EXPECT_EQ(copy->format(), interleaved->format());
    // Index 201 is the right sample of frame 100, so this also confirms that the interleaving
    // survived the copy.
    EXPECT_EQ(copy->int16ChannelData()[0][201], interleaved->int16ChannelData()[0][201]);
    const auto out = converter.resampleSampleBuffer(sample);
    EXPECT_NEAR(static_cast<double>(out.size()), 1600, 2);
    EXPECT_EQ(testsupport::audio::peakFrequency(out, 16000, 50), 1000);

    const auto description = AudioFormatDescription{format(Kind::float32, 16000, 1).streamDescription()};
    // Zero frames with a valid format are not an error and give an empty buffer.
    EXPECT_EQ(converter.extractAVAudioPCMBuffer(SampleBuffer(description, 0, {}))->frameLength(), 0u);

    using Case = AudioConverterError::Case;
    EXPECT_EQ(caseOf([&] { converter.extractAVAudioPCMBuffer(SampleBuffer(std::nullopt, 1, {})); }),
              Case::sampleBufferFormatMissing);
    // A description that is present but has no usable content counts as missing too.
    EXPECT_EQ(caseOf([&] { converter.extractAVAudioPCMBuffer(SampleBuffer(AudioFormatDescription{}, 1, {})); }),
              Case::sampleBufferFormatMissing);
    // The description is filled in this time, but 24-bit integers cannot be turned into a source
    // format, so the error differs from the two above.
    const auto int24 = AudioStreamDescription{16000, AudioStreamDescription::formatIsSignedInteger, 24, 1};
    EXPECT_EQ(caseOf([&] { converter.extractAVAudioPCMBuffer(SampleBuffer(AudioFormatDescription{int24}, 1, {})); }),
              Case::failedToCreateSourceFormat);
    try {
        // Four mono float frames need 16 bytes and only 8 are supplied. The copy fails, and its
        // status code is kept in the error.
        converter.extractAVAudioPCMBuffer(SampleBuffer(description, 4, std::vector<std::byte>(8)));
        ADD_FAILURE();
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.errorCase(), Case::sampleBufferCopyFailed);
        EXPECT_EQ(error.status(), SampleBuffer::errorInvalidRange);
    }
    // A negative count is caught when the buffer is created, before any copying.
    EXPECT_EQ(caseOf([&] { converter.extractAVAudioPCMBuffer(SampleBuffer(description, -1, {})); }),
              Case::failedToCreateBuffer);
}
