#pragma once

#include "platform/dsp/DftSetup.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace norvox {

// The log-mel features of a LuxTTS voice prompt: 24 kHz mono audio in, one 100-value frame per
// 256-sample hop out (1024-point periodic Hann window, magnitude spectrum, 100 HTK mel bands
// without area normalisation, floor 1e-7, natural logarithm). Frames are centred on samples
// 0, 256, 512, ... of a reflection-padded signal.
// Thread safety: the window and filterbank are built once per process and only read; one
// extractor may be used by one thread at a time (its transform plan is its own).
class LuxTtsMelExtractor {
public:
    static constexpr int nFFT = 1024;
    static constexpr int hop = 256;
    static constexpr int nMels = 100;
    static constexpr int sampleRate = 24000;
    static constexpr int bins = nFFT / 2 + 1;

    LuxTtsMelExtractor();

    // (n + 128) / 256: n / 256 rounded, halves up. 0 for n <= 0.
    static std::size_t frameCount(std::size_t sampleCount);
    // frameCount(audio.size()) frames of nMels values; none below 128 samples.
    std::vector<std::vector<float>> extract(std::span<const float> audio) const;

    // The shared tables: the periodic Hann window and the nMels x bins filterbank (row-major).
    static const std::vector<float>& hannWindow();
    static const std::vector<float>& melFilterbank();
    // The nMels + 2 band edges of the filterbank, in Hz.
    static std::vector<double> bandEdges();

private:
    std::unique_ptr<platform::dsp::DftSetup> fft_;
};

} // namespace norvox
