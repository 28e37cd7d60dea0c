/*
 * Turns a signal into normalized log energies per frame and channel, as MIL statements in write()
 * and as loops in apply(). Both run a strided filter bank, square its output, average over windows
 * of steps, take log(1 + e) and hand the result to the shared layer norm. That norm works on rows
 * of channels, so the data is turned from channel-major to time-major before it.
 */
#include "tests/support/MilFrameEnergies.hpp"

#include <cmath>

namespace testsupport::mil {

FrameEnergies::FrameEnergies(Geometry geometry, std::uint64_t seed)
    : geometry_(geometry), weight_(noise(static_cast<std::size_t>(geometry.channels * geometry.taps), 1.0, seed)),
      bias_(noise(static_cast<std::size_t>(geometry.channels), 0.5, seed + 1)),
      norm_(static_cast<int>(geometry.channels), seed + 2) {}

std::string FrameEnergies::write(MilWriter& mil, const std::string& signal, std::int64_t batch,
                                 std::int64_t frames) const {
    // The binding follows the order of Geometry's fields. They share one type, so reordering them
    // there would compile and silently swap values here and in apply().
    const auto [taps, step, pool, hop, channels] = geometry_;
    // The number of filter steps depends on the signal's length, so it is left flexible.
    const Dims bank{batch, channels, -1};
    const auto filtered = mil.op("conv",
                                 {{"x", signal},
                                  {"weight", mil.constant("fp32", {channels, 1, taps}, weight_)},
                                  {"bias", mil.constant("fp32", {channels}, bias_)},
                                  {"strides", mil.integers({step})},
                                  {"pad_type", mil.text("valid")}},
                                 "fp32", bank);
    const Dims channelMajor{batch, channels, frames};
    const auto energy = mil.op("avg_pool",
                               {{"x", mil.op("square", {{"x", filtered}}, "fp32", bank)},
                                {"kernel_sizes", mil.integers({pool})},
                                {"strides", mil.integers({hop})},
                                {"pad_type", mil.text("valid")}},
                               "fp32", channelMajor);
    // Adding 1 before the logarithm maps silence to 0 instead of minus infinity and keeps the
    // result from going negative.
    const auto logged = mil.op("log", {{"x", mil.op("add", {{"x", energy}, {"y", mil.real(1)}}, "fp32", channelMajor)}},
                               "fp32", channelMajor);
    const Dims timeMajor{batch, frames, channels};
    return norm_.write(mil, mil.op("transpose", {{"x", logged}, {"perm", mil.integers({0, 2, 1})}}, "fp32", timeMajor),
                       timeMajor);
}

Matrix FrameEnergies::apply(const std::vector<double>& samples) const {
    const auto [taps, step, pool, hop, channels] = geometry_;
    const auto count = static_cast<std::int64_t>(samples.size());
    // Counts the windows that fit whole: 10 samples with 4 taps every 2 give (10 − 4) / 2 + 1 = 4.
    // The test for short signals is needed because integer division truncates toward zero: 3
    // samples would give −1 / 2 + 1 = 1 and a read past the end.
    const auto steps = count < taps ? 0 : (count - taps) / step + 1;
    std::vector<double> squared(static_cast<std::size_t>(steps * channels));
    for (std::int64_t c = 0; c < channels; ++c) {
        for (std::int64_t t = 0; t < steps; ++t) {
            double sum = static_cast<float>(bias_[static_cast<std::size_t>(c)]);
            for (std::int64_t k = 0; k < taps; ++k)
                sum += static_cast<float>(weight_[static_cast<std::size_t>(c * taps + k)]) *
                       samples[static_cast<std::size_t>(t * step + k)];
            squared[static_cast<std::size_t>(c * steps + t)] = sum * sum;
        }
    }
    // The same count one level up, over filter steps: 4 steps with a pool of 2 and a hop of 1 give
    // 3 frames.
    const auto frames = steps < pool ? 0 : (steps - pool) / hop + 1;
    Matrix energy(static_cast<std::size_t>(frames * channels));
    // Reads the channel-major squares and writes frame-major energies, the row layout norm_
    // expects.
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int64_t c = 0; c < channels; ++c) {
            double sum = 0;
            for (std::int64_t k = 0; k < pool; ++k)
                sum += squared[static_cast<std::size_t>(c * steps + f * hop + k)];
            energy[static_cast<std::size_t>(f * channels + c)] = std::log(1 + sum / static_cast<double>(pool));
        }
    }
    return norm_.apply(energy);
}

} // namespace testsupport::mil
