/*
 * Builds the same network twice from one pair of layers: as MIL statements, and as plain loops
 * that give reference values. Both paths run frame energies, a dense layer and a log-softmax over
 * the classes, so a change to one must be matched in the other.
 */
#include "tests/support/MilPowersetSegmentation.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport::mil {

PowersetSegmentation::PowersetSegmentation(std::uint64_t framesSeed, std::uint64_t classesSeed)
    : frames_(geometry(channels), framesSeed), classes_(classes, channels, classesSeed) {}

FrameEnergies::Geometry PowersetSegmentation::geometry(std::int64_t channels) { return {32, 10, 99, 27, channels}; }

std::string PowersetSegmentation::write(MilWriter& mil, const std::string& audio, std::int64_t batch,
                                        const std::string& output) const {
    const Dims dims{batch, frames, classes};
    const auto scores = classes_.write(mil, frames_.write(mil, audio, batch, frames), dims);
    const auto probabilities = mil.op("softmax", {{"x", scores}, {"axis", mil.integer(-1)}}, "fp32", dims);
    return mil.named(output, "log", {{"x", probabilities}}, "fp32", dims);
}

Matrix PowersetSegmentation::apply(const std::vector<double>& window) const {
    auto scores = classes_.apply(frames_.apply(window));
    // Log-softmax in place, a row at a time. Taking the row's top off first keeps exp from
    // overflowing, and total is at least 1 because the top itself adds exp(0).
    for (std::size_t f = 0; f < scores.size(); f += classes) {
        const auto row = scores.begin() + static_cast<std::ptrdiff_t>(f);
        const auto top = *std::max_element(row, row + classes);
        double total = 0;
        for (auto v = row; v != row + classes; ++v)
            total += std::exp(*v - top);
        for (auto v = row; v != row + classes; ++v)
            *v -= top + std::log(total);
    }
    return scores;
}

} // namespace testsupport::mil
