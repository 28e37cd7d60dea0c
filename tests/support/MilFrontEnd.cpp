/*
 * Computes log energies of a waveform's windows under a set of filters, as a complete MIL program
 * in program() and as loops in reference(). Both call filters(), which gives the same values as
 * long as the window and channel counts stay the same, so these fields must not change between the
 * two calls.
 */
#include "tests/support/MilFrontEnd.hpp"

#include <cmath>

namespace testsupport::mil {

std::vector<double> MilFrontEnd::filters() const {
    return ramp(static_cast<std::size_t>(channels) * static_cast<std::size_t>(window), 1.0, 0.4);
}

MilWriter MilFrontEnd::program() const {
    MilWriter mil;
    const auto waveform = mil.input("waveform", "fp32", {1, -1});
    // The convolution needs a channel axis, so the waveform becomes a single channel.
    const auto rows = mil.op("expand_dims", {{"x", waveform}, {"axes", mil.integers({1})}}, "fp32", {1, 1, -1});
    const auto projected = mil.op("conv",
                                  {{"x", rows},
                                   {"weight", mil.constant("fp32", {channels, 1, window}, filters())},
                                   {"strides", mil.integers({hop})},
                                   {"pad_type", mil.text("valid")}},
                                  "fp32", {1, channels, -1});
    const auto energy = mil.op("square", {{"x", projected}}, "fp32", {1, channels, -1});
    const auto shifted = mil.op("add", {{"x", energy}, {"y", mil.real(1)}}, "fp32", {1, channels, -1});
    const auto logged = mil.op("log", {{"x", shifted}}, "fp32", {1, channels, -1});
    const auto frames =
        mil.op("transpose", {{"x", logged}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, -1, channels});
    // The fixed name "features" is what callers read the output by.
    mil.returns({mil.named("features", frames, "fp32", {1, -1, channels})});
    return mil;
}

std::vector<double> MilFrontEnd::reference(const std::vector<double>& waveform) const {
    const auto w = filters();
    const auto n = static_cast<int>(waveform.size());
    // Only whole windows count: with the default 160 and 160, 400 samples give 2 frames and the
    // last 80 are dropped. Without the test, 159 samples would give −1 / 160 + 1 = 1 frame, as the
    // division truncates to 0.
    const int frames = n < window ? 0 : (n - window) / hop + 1;
    std::vector<double> features;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            double sum = 0;
            // The filters are cast to float because the program stores them as fp32.
            for (int k = 0; k < window; ++k)
                sum += static_cast<double>(static_cast<float>(w[static_cast<std::size_t>(c * window + k)])) *
                       waveform[static_cast<std::size_t>(f * hop + k)];
            features.push_back(std::log(1 + sum * sum));
        }
    }
    return features;
}

} // namespace testsupport::mil
