#pragma once

#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <memory>
#include <span>

namespace norvox {

// The log-mel front end of the Nemotron streaming encoders: 16 kHz audio, `nMels` bands, a
// 512-point FFT, hop 160, a 400-sample symmetric Hann window, 0 to 8000 Hz, pre-emphasis 0.97,
// log(power + 2^-24), centred frames; each chunk stands alone (no pre-emphasis carry-over).
// Not thread-safe: the front end reuses its scratch buffers, so one extractor serves one caller.
class NemotronMelExtractor {
public:
    // Throws std::invalid_argument for fewer than one band.
    explicit NemotronMelExtractor(int nMels);

    // The features of one chunk as a float32 array [1, nMels, F], F the frames computed.
    std::shared_ptr<platform::coreml::MLMultiArray> melSpectrogram(std::span<const float> samples);

    int nMels() const { return nMels_; }
    int hopLength() const { return hopLength_; }

private:
    AudioMelSpectrogram mel_;
    int nMels_;
    int hopLength_ = 160;
};

} // namespace norvox
