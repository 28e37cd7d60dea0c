/*
 * Checks the bytes AudioWAV::data builds from float samples, a sample rate and a normalise flag: a
 * 44-byte header, then two bytes per sample. Header fields and samples are read back through two
 * little-endian helpers and compared with worked values. The last test covers the rates that no
 * longer fit the header and raise AudioWAVError.
 */
#include "Norvox/Foundation/Audio/AudioWAV.hpp"
#include "Norvox/Foundation/Audio/AudioWAVError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace AudioWAV = norvox::AudioWAV;
using norvox::AudioWAVError;

namespace {

// The top byte is widened before its shift, because a promoted int cannot hold a value such as
// 0x80 << 24. The caller must leave four readable bytes from the given position.
std::uint32_t u32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Sample 1 sits in bytes 46 and 47. The cast restores the sign, so 0x8001 reads as -32767.
std::int16_t sampleAt(const std::vector<std::uint8_t>& bytes, std::size_t index) {
    return static_cast<std::int16_t>(bytes[44 + 2 * index] | bytes[45 + 2 * index] << 8);
}

} // namespace

TEST(AudioWAVTest, HeaderOfAnEmptyInput) {
    const auto bytes = AudioWAV::data({}, 24000, true);
    ASSERT_EQ(bytes.size(), 44u);
    // Low bytes come first: 24000 is 0x5DC0 and the byte rate 48000 is 0xBB80. The size field
    // holds 36, the 44 bytes less the first 8.
    const std::uint8_t expected[44] = {'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                       ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0xC0, 0x5D, 0,   0,   0x80, 0xBB,
                                       0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
    EXPECT_EQ(std::memcmp(bytes.data(), expected, 44), 0);
}

TEST(AudioWAVTest, SamplesAreClampedScaledAndTruncated) {
    struct Case {
        float sample;
        bool normalize;
        std::int16_t expected;
    };
    // 0.5 x 32767 is 16383.5 and is cut to 16383, while normalising first lifts 0.5 to 1. Silence
    // must stay 0 although its peak is 0.
    const Case cases[] = {
        {0.5f, true, 32767},      {0.5f, false, 16383},
        {-1.0f, false, -32767},   {-2.0f, false, -32767},
        {1.0f, false, 32767},     {3.0f, false, 32767},
        {0.99999f, false, 32766}, {std::numeric_limits<float>::quiet_NaN(), false, 32767},
        {0.0f, true, 0},
    };
    for (const auto& c : cases) {
        const float samples[] = {c.sample};
        const auto bytes = AudioWAV::data(samples, 16000, c.normalize);
        ASSERT_EQ(bytes.size(), 46u);
        EXPECT_EQ(u32At(bytes, 4), 38u);
        EXPECT_EQ(u32At(bytes, 40), 2u);
        EXPECT_EQ(sampleAt(bytes, 0), c.expected) << c.sample << " normalize=" << c.normalize;
    }
    // 16383 is 0x3FFF and -32767 is 0x8001, each stored low byte first.
    EXPECT_EQ(AudioWAV::data(std::vector<float>{0.5f}, 16000, false)[44], 0xFF);
    EXPECT_EQ(AudioWAV::data(std::vector<float>{0.5f}, 16000, false)[45], 0x3F);
    EXPECT_EQ(AudioWAV::data(std::vector<float>{-1.0f}, 16000, false)[44], 0x01);
    EXPECT_EQ(AudioWAV::data(std::vector<float>{-1.0f}, 16000, false)[45], 0x80);
}

TEST(AudioWAVTest, NormalisationScalesByThePeakMagnitude) {
    // The peak is the negative sample, so a scale taken from the largest signed value, 0.2, would
    // fail here.
    const auto bytes = AudioWAV::data(std::vector<float>{0.1f, -0.4f, 0.2f}, 16000, true);
    EXPECT_EQ(sampleAt(bytes, 1), -32767);
    EXPECT_EQ(sampleAt(bytes, 0), static_cast<std::int16_t>(0.1f / 0.4f * 32767.0f));
    const auto silent = AudioWAV::data(std::vector<float>(3, 0.0f), 16000, true);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sampleAt(silent, i), 0);
}

TEST(AudioWAVTest, RatesAreTruncatedAndMustFitTheHeader) {
    const struct {
        double rate;
        std::uint32_t field, byteRate;
    } fits[] = {{24000, 24000, 48000}, {22050.7, 22050, 44101}, {0, 0, 0}, {2147483647.0, 2147483647u, 4294967294u}};
    for (const auto& c : fits) {
        const auto bytes = AudioWAV::data({}, c.rate, false);
        EXPECT_EQ(u32At(bytes, 24), c.field) << c.rate;
        EXPECT_EQ(u32At(bytes, 28), c.byteRate) << c.rate;
    }
    // 2147483648 would fit the rate field, but its double is 2^32 and overflows the byte rate.
    for (double rate : {2147483648.0, 4294967295.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()}) {
        try {
            AudioWAV::data({}, rate, false);
            ADD_FAILURE() << rate;
        } catch (const AudioWAVError& error) {
            EXPECT_EQ(error.errorCase(), AudioWAVError::Case::sampleRateOutOfRange);
            EXPECT_NE(std::string(error.what()).find("WAV sample rate out of range"), std::string::npos);
        }
    }
    static_assert(36 + 2 * AudioWAV::maxSampleCount == std::numeric_limits<std::uint32_t>::max() - 1);
}
