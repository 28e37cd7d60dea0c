#pragma once

namespace norvox {

// The sample rates the package accepts from audio it is handed (files, buffers, arrays). Below
// 1,000 Hz a header is not plausible audio and asks for a many-thousand-fold resampling, whose
// output would not fit in memory; above 768 kHz no recording device or format in use goes.
struct AudioSampleRateRange {
    static constexpr double minimum = 1000;   // Hz
    static constexpr double maximum = 768000; // Hz

    static constexpr bool contains(double sampleRate) { return sampleRate >= minimum && sampleRate <= maximum; }
};

} // namespace norvox
