/*
 * Drives AudioFile over files written to a temporary directory and over an in-memory reader that
 * can be given a bad sample rate or a fault at a chosen frame. Known samples are written, read
 * back in chunks by readAll and compared channel by channel. Reads advance the file's frame
 * position and setFramePosition moves it, so the order of calls on one AudioFile matters. Failures
 * go through errorOf, which lets a test inspect the domain, code and message of the PlatformError.
 */
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioError.hpp"
#include "platform/audio/MemoryAudioReader.hpp"

#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>

using namespace platform::audio;
using platform::PlatformError;
using testsupport::audio::FileKind;

namespace {

// Left rises from 0 to 199/256 and repeats every 200 frames, right falls from 0 to -99/256 and
// repeats every 100. Frame 250 holds 50/256 and -50/256. The opposite signs expose swapped
// channels.
std::vector<std::vector<float>> stereoRamp(std::size_t frames) {
    std::vector<std::vector<float>> channels(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        channels[0][i] = static_cast<float>(i % 200) / 256.0f;
        channels[1][i] = -static_cast<float>(i % 100) / 256.0f;
    }
    return channels;
}

// Reads the whole file in chunks of `chunk` frames.
std::vector<std::vector<float>> readAll(AudioFile& file, std::uint32_t chunk) {
    const auto& format = file.processingFormat();
    auto buffer = PCMBuffer::make(format, chunk);
    std::vector<std::vector<float>> channels(format.channelCount());
    for (;;) {
        file.read(*buffer, chunk);
        // The end of the file shows as a read that leaves zero frames, not as an exception. A
        // shorter last chunk is appended by its own frameLength, so stale samples behind it are
        // not picked up.
        if (buffer->frameLength() == 0) break;
        for (std::uint32_t c = 0; c < format.channelCount(); ++c) {
            const float* data = buffer->floatChannelData()[c];
            channels[c].insert(channels[c].end(), data, data + buffer->frameLength());
        }
    }
    return channels;
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the body and returns the PlatformError it throws. If nothing is thrown, the test is marked
// failed and a placeholder error is returned so that the caller's checks can still run. Exceptions
// of other types pass through.
template <typename F> PlatformError errorOf(F&& body) {
    try {
        body();
    } catch (const PlatformError& error) {
        return error;
    }
    ADD_FAILURE() << "no PlatformError thrown";
    return PlatformError("none", 0);
}

} // namespace

TEST(AudioFileTest, ReadsEveryContainerInTheProcessingFormat) {
    testsupport::TempDir dir;
    const auto channels = stereoRamp(10000);
    for (FileKind kind : {FileKind::wavFloat, FileKind::wavPcm16, FileKind::flacPcm16}) {
        // The name has no extension, so the container has to be recognised from the contents.
        const auto path = dir / ("ramp" + std::to_string(static_cast<int>(kind)));
        testsupport::audio::writeAudioFile(path, 44100, channels, kind);
        AudioFile file(path);
        EXPECT_EQ(file.processingFormat(), AudioFormat::make(AudioFormat::CommonFormat::float32, 44100, 2, false));
        EXPECT_EQ(file.length(), 10000);
        const auto read = readAll(file, 4096);
        EXPECT_EQ(file.framePosition(), 10000);
        ASSERT_EQ(read.size(), 2u);
        ASSERT_EQ(read[0].size(), 10000u);
        // 97 shares no factor with the ramp periods of 200 and 100, so the sampled frames fall on
        // varied points of the ramp.
        for (std::size_t i = 0; i < 10000; i += 97) {
            // Multiples of 1/256 survive 16-bit storage exactly.
            EXPECT_EQ(read[0][i], channels[0][i]);
            EXPECT_EQ(read[1][i], channels[1][i]);
        }
    }
}

TEST(AudioFileTest, SeekingRereadsFromThatFrame) {
    testsupport::TempDir dir;
    const auto channels = stereoRamp(1000);
    testsupport::audio::writeAudioFile(dir / "a.wav", 8000, channels);
    AudioFile file(dir / "a.wav");
    // 1000 frames less 990 leaves the 10 expected below.
    file.setFramePosition(990);
    const auto tail = readAll(file, 64);
    ASSERT_EQ(tail[1].size(), 10u);
    EXPECT_EQ(tail[1][0], channels[1][990]);
    // One beyond the end position of 1000.
    EXPECT_THROW(file.setFramePosition(1001), std::out_of_range);
}

TEST(AudioFileTest, UnreadableFilesAreClearErrors) {
    testsupport::TempDir dir;
    // A missing file keeps the system's errno value as its code, apart from the audio error codes
    // used for contents that cannot be read.
    EXPECT_EQ(errorOf([&] { AudioFile file(dir / "missing.wav"); }).code(), ENOENT);

    writeBytes(dir / "noise.wav", std::string(1000, '\x5a'));
    auto noise = errorOf([&] { AudioFile file(dir / "noise.wav"); });
    EXPECT_EQ(noise.domain(), audioErrorDomain);
    EXPECT_EQ(noise.code(), static_cast<int>(AudioErrorCode::unsupportedFile));
    EXPECT_NE(std::string(noise.what()).find("noise.wav"), std::string::npos);

    // A well-formed WAV header whose sample rate is 0.
    std::string header("RIFF\x2c\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\0\0\0\0\0\0\0\0\x02\0\x10\0data\x08\0\0\0", 44);
    writeBytes(dir / "zero.wav", header + std::string(8, '\0'));
    EXPECT_EQ(errorOf([&] { AudioFile file(dir / "zero.wav"); }).domain(), audioErrorDomain);

    // The in-memory reader skips container parsing, so the rate reaches AudioFile itself. NaN
    // needs its own case because every ordered comparison with it is false, and a check such as
    // rate <= 0 would let it through.
    for (double rate : {0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        auto reader = std::make_unique<MemoryAudioReader>(rate, std::vector<std::vector<float>>{{0.1f}});
        auto error = errorOf([&] { AudioFile file(std::move(reader)); });
        EXPECT_EQ(error.code(), static_cast<int>(AudioErrorCode::invalidFormat)) << rate;
    }
}

TEST(AudioFileTest, DataEndingBeforeTheHeaderLengthIsAReadError) {
    testsupport::TempDir dir;
    const auto path = dir / "cut.flac";
    testsupport::audio::writeAudioFile(path, 16000, {testsupport::audio::sine(440, 16000, 64000)}, FileKind::flacPcm16);
    // Half the compressed data is gone, but the header at the front still announces 64000 frames.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    AudioFile file(path);
    ASSERT_EQ(file.length(), 64000);
    auto buffer = PCMBuffer::make(file.processingFormat(), 4096);
    std::int64_t collected = 0;
    auto error = errorOf([&] {
        // Only an exception ends this loop, so read must throw at the cut and not report zero
        // frames as at a normal end.
        for (;;) {
            file.read(*buffer, 4096);
            collected += buffer->frameLength();
        }
    });
    EXPECT_EQ(error.code(), static_cast<int>(AudioErrorCode::readFailed));
    // Frames decoded before the cut must still be delivered ahead of the error.
    EXPECT_GT(collected, 0);
    EXPECT_LT(collected, 64000);
}

TEST(AudioFileTest, BuffersInAnotherFormatAndInjectedFaultsAreRefused) {
    // The reader holds 20 frames and fails at frame 8, so the first read of 8 succeeds and the
    // second one throws.
    auto fault = MemoryAudioReader::Fault{8, platform::audio::audioError(AudioErrorCode::readFailed, "disk gone")};
    AudioFile file(
        std::make_unique<MemoryAudioReader>(16000, std::vector<std::vector<float>>{std::vector<float>(20)}, fault));
    auto stereo = PCMBuffer::make(*AudioFormat::make(AudioFormat::CommonFormat::float32, 16000, 2, false), 8);
    // A stereo buffer against a mono file. The refusal must not consume frames: the position after
    // the next read is 8, counted from 0.
    EXPECT_EQ(errorOf([&] { file.read(*stereo, 8); }).code(), static_cast<int>(AudioErrorCode::formatMismatch));

    auto buffer = PCMBuffer::make(file.processingFormat(), 8);
    file.read(*buffer, 8);
    EXPECT_EQ(buffer->frameLength(), 8u);
    EXPECT_STREQ(errorOf([&] { file.read(*buffer, 8); }).what(), "disk gone");
    // The failed read left the position where the last good one ended.
    EXPECT_EQ(file.framePosition(), 8);
}
