#pragma once

#include "platform/core/LocalizedError.hpp"

#include <cstddef>

namespace norvox {

// A WAV file that the 32-bit fields of its header cannot describe.
class AudioWAVError : public platform::LocalizedError {
public:
    enum class Case { sampleRateOutOfRange, dataTooLarge };

    static AudioWAVError sampleRateOutOfRange(double sampleRate);
    static AudioWAVError dataTooLarge(std::size_t sampleCount);

    Case errorCase() const { return case_; }

private:
    AudioWAVError(Case errorCase, const std::string& description) : LocalizedError(description), case_(errorCase) {}
    Case case_;
};

} // namespace norvox
