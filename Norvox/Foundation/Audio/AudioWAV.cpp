/*
 * Builds a WAV image in memory: it checks that rate and size fit the header, finds the peak,
 * writes the 44 header bytes in order through ByteWriter, then places the samples behind them by
 * index. The checks come first because the later casts to 32 bits rely on them.
 */
#include "Norvox/Foundation/Audio/AudioWAV.hpp"

#include "Norvox/Foundation/Audio/AudioWAVError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace norvox {

namespace {

// The integer part of `value` as a 32-bit header field, if it has one.
bool fitsField(double value) {
    // The cast truncates toward zero, so -0.5 still becomes 0 and 4294967295.5 becomes 4294967295.
    // NaN fails both comparisons.
    return value > -1 && value < static_cast<double>(std::numeric_limits<std::uint32_t>::max()) + 1;
}

// Writes little-endian fields and ASCII tags into a buffer sized up front.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    // The array type admits four-character literals; their terminator is not written.
    void tag(const char (&text)[5]) {
        for (int i = 0; i < 4; ++i)
            bytes_[at_++] = static_cast<std::uint8_t>(text[i]);
    }
    void u32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            bytes_[at_++] = static_cast<std::uint8_t>(value >> shift);
    }
    void u16(std::uint16_t value) {
        bytes_[at_++] = static_cast<std::uint8_t>(value);
        bytes_[at_++] = static_cast<std::uint8_t>(value >> 8);
    }

private:
    std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
};

std::int16_t pcm16(float x) {
    // Written as a negation so that NaN ends here and never reaches the integer cast.
    if (!(x < 1.0f)) return 32767;
    return static_cast<std::int16_t>(std::max(x, -1.0f) * 32767.0f);
}

} // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate, bool normalize) {
    if (!fitsField(sampleRate) || !fitsField(2 * sampleRate)) throw AudioWAVError::sampleRateOutOfRange(sampleRate);
    // At the limit the RIFF size is 36 + 4294967258 = 4294967294; one more sample would wrap it to
    // 0.
    if (samples.size() > maxSampleCount) throw AudioWAVError::dataTooLarge(samples.size());

    float peak = 0;
    for (float x : samples)
        peak = std::max(peak, std::abs(x));
    const bool scale = normalize && peak > 0;

    const auto dataSize = static_cast<std::uint32_t>(2 * samples.size());
    std::vector<std::uint8_t> bytes(44 + std::size_t{dataSize});
    ByteWriter header(bytes);
    header.tag("RIFF");
    header.u32(36 + dataSize);
    header.tag("WAVE");
    header.tag("fmt ");
    header.u32(16);
    header.u16(1);
    header.u16(1);
    header.u32(static_cast<std::uint32_t>(sampleRate));
    header.u32(static_cast<std::uint32_t>(2 * sampleRate));
    header.u16(2);
    header.u16(16);
    header.tag("data");
    header.u32(dataSize);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The unsigned cast keeps the two's complement bits: -32767 becomes 0x8001, stored as 01
        // 80.
        const auto value = static_cast<std::uint16_t>(pcm16(scale ? samples[i] / peak : samples[i]));
        bytes[44 + 2 * i] = static_cast<std::uint8_t>(value);
        bytes[45 + 2 * i] = static_cast<std::uint8_t>(value >> 8);
    }
    return bytes;
}

} // namespace norvox
