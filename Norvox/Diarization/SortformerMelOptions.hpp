#pragma once

#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"

namespace norvox {

// The log-mel front end the Sortformer models were trained with: 16 kHz, 128 bands, FFT 512,
// hop 160, a symmetric Hann window of 400, pre-emphasis 0.97 and an additive floor of 2^-24.
inline AudioMelSpectrogram::Options sortformerMelOptions() {
    AudioMelSpectrogram::Options options;
    options.sampleRate = 16000;
    options.nMels = 128;
    options.nFFT = 512;
    options.hopLength = 160;
    options.winLength = 400;
    options.preemph = 0.97f;
    options.padTo = 1;
    options.logFloor = 5.9604645e-08f;
    options.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    options.windowPeriodic = false;
    return options;
}

} // namespace norvox
