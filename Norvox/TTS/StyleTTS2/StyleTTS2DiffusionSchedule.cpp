/*
 * Validates its arguments, then interpolates between the two noise bounds in the rho-th-root
 * domain and raises each point back to a noise level. The result has numSteps + 1 entries.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2DiffusionSchedule.hpp"

#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <cmath>
#include <string>

namespace norvox::StyleTTS2DiffusionSchedule {
namespace {

// An upper bound that keeps the result a small table, far above any schedule in use.
constexpr std::int64_t maxSteps = 1 << 20;

bool finitePositive(double value) { return std::isfinite(value) && value > 0.0; }

} // namespace

std::vector<double> karrasSigmas(std::int64_t numSteps, double sigmaMin, double sigmaMax, double rho) {
    // The lower bound of 2 also keeps the divisor numSteps - 1 below from being 0.
    if (numSteps < 2 || numSteps > maxSteps) {
        throw StyleTTS2Error::invalidTensorShape("karrasSigmas", "2..." + std::to_string(maxSteps) + " steps",
                                                 std::to_string(numSteps));
    }
    if (!finitePositive(sigmaMin) || !finitePositive(sigmaMax) || !finitePositive(rho)) {
        throw StyleTTS2Error::invalidTensorShape("karrasSigmas", "finite positive sigmas and rho",
                                                 "a value that is not");
    }
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (std::int64_t i = 0; i < numSteps; ++i) {
        // t runs from 0 to 1 inclusive, so both bounds are levels themselves. With 3 steps, bounds
        // 3 and 1 and rho 1, the levels are 3, 2, 1, then the closing 0.
        const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas.push_back(std::pow(a + t * (b - a), rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

} // namespace norvox::StyleTTS2DiffusionSchedule
