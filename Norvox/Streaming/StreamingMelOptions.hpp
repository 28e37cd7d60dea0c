#pragma once

#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"

namespace norvox {

// The spectrogram settings of the streaming engines' mel front ends: the defaults with `nMels` bands.
inline AudioMelSpectrogram::Options streamingMelOptions(int nMels) {
    AudioMelSpectrogram::Options options;
    options.nMels = nMels;
    return options;
}

} // namespace norvox
