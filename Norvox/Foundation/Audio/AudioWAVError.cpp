/*
 * Builds the two WAV encoding errors, each text carrying the rejected value and, for excess
 * samples, the limit too. The class's constructor is private, so callers obtain errors through
 * these factories.
 */
#include "Norvox/Foundation/Audio/AudioWAVError.hpp"

#include "Norvox/Foundation/Audio/AudioWAV.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"

#include <string>

namespace norvox {

AudioWAVError AudioWAVError::sampleRateOutOfRange(double sampleRate) {
    return {Case::sampleRateOutOfRange, "WAV sample rate out of range: " + describeDouble(sampleRate) + " Hz"};
}

AudioWAVError AudioWAVError::dataTooLarge(std::size_t sampleCount) {
    return {Case::dataTooLarge, "WAV data too large: " + std::to_string(sampleCount) + " samples (at most " +
                                    std::to_string(AudioWAV::maxSampleCount) + ")"};
}

} // namespace norvox
