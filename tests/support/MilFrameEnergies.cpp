#include "tests/support/MilFrameEnergies.hpp"

#include <cmath>

namespace testsupport::mil {

FrameEnergies::FrameEnergies(std::int64_t window, std::int64_t hop, std::int64_t channels, std::uint64_t seed)
    : window_(window), hop_(hop), channels_(channels),
      weight_(noise(static_cast<std::size_t>(channels * window), 1.0, seed)),
      bias_(noise(static_cast<std::size_t>(channels), 0.5, seed + 1)), norm_(static_cast<int>(channels), seed + 2) {}

std::string FrameEnergies::write(MilWriter& mil, const std::string& signal, std::int64_t batch,
                                 std::int64_t frames) const {
    const Dims channelMajor{batch, channels_, frames};
    const auto conv = mil.op("conv",
                             {{"x", signal},
                              {"weight", mil.constant("fp32", {channels_, 1, window_}, weight_)},
                              {"bias", mil.constant("fp32", {channels_}, bias_)},
                              {"strides", mil.integers({hop_})},
                              {"pad_type", mil.text("valid")}},
                             "fp32", channelMajor);
    const auto energy = mil.op(
        "log",
        {{"x", mil.op("add", {{"x", mil.op("square", {{"x", conv}}, "fp32", channelMajor)}, {"y", mil.real(1)}}, "fp32",
                      channelMajor)}},
        "fp32", channelMajor);
    const Dims timeMajor{batch, frames, channels_};
    return norm_.write(mil, mil.op("transpose", {{"x", energy}, {"perm", mil.integers({0, 2, 1})}}, "fp32", timeMajor),
                       timeMajor);
}

Matrix FrameEnergies::apply(const std::vector<double>& samples) const {
    const auto count = static_cast<std::int64_t>(samples.size());
    const auto frames = count < window_ ? 0 : (count - window_) / hop_ + 1;
    Matrix energy(static_cast<std::size_t>(frames * channels_));
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t c = 0; c < channels_; ++c) {
            double sum = static_cast<float>(bias_[static_cast<std::size_t>(c)]);
            for (std::int64_t k = 0; k < window_; ++k)
                sum += static_cast<float>(weight_[static_cast<std::size_t>(c * window_ + k)]) *
                       samples[static_cast<std::size_t>(t * hop_ + k)];
            energy[static_cast<std::size_t>(t * channels_ + c)] = std::log(1 + sum * sum);
        }
    }
    return norm_.apply(energy);
}

} // namespace testsupport::mil
