/*
 * Three recursive filters that overwrite their span, and a chain that runs them in a fixed order
 * over the same samples. The filters keep no state between calls, so a signal filtered piece by
 * piece can differ at the seams from one filtered whole.
 */
#include "Norvox/Foundation/Audio/AudioPostProcessor.hpp"

#include <cmath>

namespace norvox::AudioPostProcessor {
namespace {

// 6.283185 as written, one unit in the last place below the float nearest 2π.
constexpr float twoPi = 6.283185f;

} // namespace

void removeRumble(std::span<float> x, float sampleRate, float cutoffHz) {
    if (x.size() < 2) return;
    const float rc = 1.0f / (cutoffHz * twoPi);
    // At 80 Hz and a rate of 24,000 Hz, rc is about 1.99 ms and alpha about 0.979, the factor by
    // which the output decays while the input stays constant.
    const float alpha = rc / (1.0f / sampleRate + rc);
    float previousIn = x[0];
    float previousOut = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        // Read before x[i] is overwritten, because the next step needs the unfiltered value.
        const float in = x[i];
        const float y = alpha * ((previousOut + in) - previousIn);
        previousIn = in;
        x[i] = y;
        previousOut = y;
    }
}

void smoothHighFrequencies(std::span<float> x, float sampleRate, float cutoffHz) {
    if (x.size() < 2) return;
    const float dt = 1.0f / sampleRate;
    const float alpha = dt / (dt + 1.0f / (cutoffHz * twoPi));
    float previous = x[0];
    for (std::size_t i = 1; i < x.size(); ++i) {
        previous = (1 - alpha) * previous + alpha * x[i];
        x[i] = previous;
    }
}

void deEss(std::span<float> x, float sampleRate, float cutoffHz, float reductionDb) {
    if (x.size() < 3) return;
    // The square root of the linear gain: the shelf reaches a squared, so -6 dB gives a of about
    // 0.708 and a gain of about 0.501.
    const float a = std::pow(10.0f, reductionDb / 40.0f);
    const float w0 = (cutoffHz * twoPi) / sampleRate;
    const float s = std::sin(w0);
    const float c = std::cos(w0);
    const float k = (s / 1.414f) * (2 * std::sqrt(a));
    float b0 = a * ((a + 1) + (a - 1) * c + k);
    float b1 = -2 * a * ((a - 1) + (a + 1) * c);
    float b2 = a * ((a + 1) + (a - 1) * c - k);
    const float a0 = (a + 1) - (a - 1) * c + k;
    float a1 = 2 * ((a - 1) - (a + 1) * c);
    float a2 = (a + 1) - (a - 1) * c - k;
    // Dividing by a0 makes the leading feedback coefficient 1, so the loop needs no division.
    b0 /= a0;
    b1 /= a0;
    b2 /= a0;
    a1 /= a0;
    a2 /= a0;
    float z1 = 0, z2 = 0;
    for (float& sample : x) {
        const float in = sample;
        const float y = z1 + b0 * in;
        z1 = z2 + (b1 * in - a1 * y);
        z2 = b2 * in - a2 * y;
        sample = y;
    }
}

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing) {
    removeRumble(samples, sampleRate, 80);
    if (deEssAmount < 0) deEss(samples, sampleRate, 6000, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000);
}

} // namespace norvox::AudioPostProcessor
