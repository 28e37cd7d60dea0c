#include "tests/support/MilWaveformFeatures.hpp"

#include <cmath>

namespace testsupport::mil {

WaveformFeatures::WaveformFeatures(std::uint64_t seed)
    : convWeight_(noise(channels * window, 1.0, seed)), convBias_(noise(channels, 0.5, seed + 1)),
      channelNorm_(channels, seed + 2), widen_(width, channels, seed + 3), norm_(width, seed + 4) {}

std::filesystem::path WaveformFeatures::write(const std::filesystem::path& folder, const std::string& name) const {
    constexpr std::int64_t flexible = -1;
    MilWriter mil;
    mil.input("waveform", "fp32", {1, flexible});
    const auto signal =
        mil.op("expand_dims", {{"x", "waveform"}, {"axes", mil.integers({1})}}, "fp32", {1, 1, flexible});
    const auto conv = mil.op("conv",
                             {{"x", signal},
                              {"weight", mil.constant("fp32", {channels, 1, window}, convWeight_)},
                              {"bias", mil.constant("fp32", {channels}, convBias_)},
                              {"strides", mil.integers({hop})},
                              {"pad_type", mil.text("valid")}},
                             "fp32", {1, channels, flexible});
    const auto energy = mil.op(
        "log",
        {{"x",
          mil.op("add", {{"x", mil.op("square", {{"x", conv}}, "fp32", {1, channels, flexible})}, {"y", mil.real(1)}},
                 "fp32", {1, channels, flexible})}},
        "fp32", {1, channels, flexible});
    const auto frames =
        mil.op("transpose", {{"x", energy}, {"perm", mil.integers({0, 2, 1})}}, "fp32", {1, flexible, channels});
    const auto features = norm_.write(
        mil, widen_.write(mil, channelNorm_.write(mil, frames, {1, flexible, channels}), {1, flexible, width}),
        {1, flexible, width});
    mil.named("features", "identity", {{"x", features}}, "fp32", {1, flexible, width});
    mil.returns({"features"});
    return mil.write(folder, name);
}

Matrix WaveformFeatures::apply(const std::vector<double>& samples) const {
    const auto count = static_cast<std::int64_t>(samples.size());
    const auto frames = count < window ? 0 : (count - window) / hop + 1;
    Matrix energy(static_cast<std::size_t>(frames * channels));
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t c = 0; c < channels; ++c) {
            double sum = static_cast<float>(convBias_[static_cast<std::size_t>(c)]);
            for (std::int64_t k = 0; k < window; ++k)
                sum += static_cast<float>(convWeight_[static_cast<std::size_t>(c * window + k)]) *
                       samples[static_cast<std::size_t>(t * hop + k)];
            energy[static_cast<std::size_t>(t * channels + c)] = std::log(1 + sum * sum);
        }
    }
    return norm_.apply(widen_.apply(channelNorm_.apply(energy)));
}

} // namespace testsupport::mil
