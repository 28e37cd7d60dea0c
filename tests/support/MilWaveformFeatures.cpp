/*
 * Turns a waveform into normalised features in two ways from one set of seeded layers: write emits
 * the network as a bundle, and apply runs the same energies, widening and norm in plain loops, so
 * a test can hold one result against the other.
 */
#include "tests/support/MilWaveformFeatures.hpp"

namespace testsupport::mil {

WaveformFeatures::WaveformFeatures(std::uint64_t seed)
    : energies_({40, 40, 10, 24, 16}, seed), widen_(width, 16, seed + 3), norm_(width, seed + 4) {}

std::filesystem::path WaveformFeatures::write(const std::filesystem::path& folder, const std::string& name) const {
    constexpr std::int64_t flexible = -1;
    MilWriter mil;
    mil.input("waveform", "fp32", {1, flexible});
    // Inserts an axis of size one, so [1, N] becomes [1, 1, N].
    const auto signal =
        mil.op("expand_dims", {{"x", "waveform"}, {"axes", mil.integers({1})}}, "fp32", {1, 1, flexible});
    const auto frames = energies_.write(mil, signal, 1, flexible);
    const Dims shape{1, flexible, width};
    mil.named("features", "identity", {{"x", norm_.write(mil, widen_.write(mil, frames, shape), shape)}}, "fp32",
              shape);
    mil.returns({"features"});
    return mil.write(folder, name);
}

Matrix WaveformFeatures::apply(const std::vector<double>& samples) const {
    return norm_.apply(widen_.apply(energies_.apply(samples)));
}

} // namespace testsupport::mil
