/*
 * Keeps PCM formats valid and translates them to and from stream descriptions. Both make()
 * overloads end in the same rate and channel checks, and the constructor is private, so the other
 * methods need no checks of their own. One table ties each sample kind to its name, width and
 * number class, and lookups in both directions use it.
 */
#include "platform/audio/AudioFormat.hpp"

#include <cmath>
#include <sstream>

namespace platform::audio {
namespace {

struct CommonFormatInfo {
    AudioFormat::CommonFormat format;
    const char* name;
    std::uint32_t bits;
    bool isFloat;
};

// Rows must stay in the order of the CommonFormat enumerators, because infoOf() uses the
// enumerator's value as the index.
constexpr std::array<CommonFormatInfo, 4> commonFormatTable{{
    {AudioFormat::CommonFormat::float32, "Float32", 32, true},
    {AudioFormat::CommonFormat::float64, "Float64", 64, true},
    {AudioFormat::CommonFormat::int16, "Int16", 16, false},
    {AudioFormat::CommonFormat::int32, "Int32", 32, false},
}};

const CommonFormatInfo& infoOf(AudioFormat::CommonFormat format) {
    return commonFormatTable[static_cast<std::size_t>(format)];
}

} // namespace

const char* commonFormatName(AudioFormat::CommonFormat format) { return infoOf(format).name; }

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                                             bool interleaved) {
    // The finite test also stops NaN, which would pass the comparison with 0.
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
    if (channelCount == 0 || channelCount > maxChannelCount) return std::nullopt;
    return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::optional<AudioFormat> AudioFormat::make(const AudioStreamDescription& description) {
    const bool isFloat = (description.formatFlags & AudioStreamDescription::formatIsFloat) != 0;
    const bool isSigned = (description.formatFlags & AudioStreamDescription::formatIsSignedInteger) != 0;
    // Exactly one of the two kind flags must be set; both or neither names no format.
    if (isFloat == isSigned) return std::nullopt;
    for (const auto& info : commonFormatTable) {
        if (info.isFloat == isFloat && info.bits == description.bitsPerChannel) {
            const bool interleaved = (description.formatFlags & AudioStreamDescription::formatIsNonInterleaved) == 0;
            return make(info.format, description.sampleRate, description.channelsPerFrame, interleaved);
        }
    }
    return std::nullopt;
}

std::uint32_t AudioFormat::bytesPerSample() const { return infoOf(commonFormat_).bits / 8; }

// Deinterleaved stereo Float32 gives flags 1 | 4 = 5, 32 bits and 2 channels, which make() turns
// back into an equal format.
AudioStreamDescription AudioFormat::streamDescription() const {
    const auto& info = infoOf(commonFormat_);
    std::uint32_t flags =
        info.isFloat ? AudioStreamDescription::formatIsFloat : AudioStreamDescription::formatIsSignedInteger;
    if (!interleaved_) flags |= AudioStreamDescription::formatIsNonInterleaved;
    return {sampleRate_, flags, info.bits, channelCount_};
}

std::string AudioFormat::description() const {
    std::ostringstream text;
    text << "<AudioFormat: " << channelCount_ << " ch, " << sampleRate_ << " Hz, " << infoOf(commonFormat_).name << ", "
         << (interleaved_ ? "interleaved" : "deinterleaved") << ">";
    return text.str();
}

} // namespace platform::audio
