#include "Norvox/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace norvox {

StyleTTS2NoiseSource::StyleTTS2NoiseSource(std::uint64_t seed) : generator_(seed == 0 ? zeroSeedReplacement : seed) {}

float StyleTTS2NoiseSource::nextGaussian() {
    // A zero uniform would make the logarithm infinite: the smallest normal double stands in.
    const auto positive = [](double u) { return u == 0.0 ? std::numeric_limits<double>::min() : u; };
    const double u1 = positive(generator_.nextUnit53());
    const double u2 = positive(generator_.nextUnit53());
    const double radius = std::sqrt(-2.0 * std::log(u1));
    return static_cast<float>(radius * std::cos(2.0 * std::numbers::pi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(std::int64_t count) {
    if (count < 0) {
        throw StyleTTS2Error::invalidTensorShape("nextGaussianArray", "a count of at least 0", std::to_string(count));
    }
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (auto& sample : samples)
        sample = nextGaussian();
    return samples;
}

} // namespace norvox
