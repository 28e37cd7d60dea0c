#pragma once

#include <cstdint>
#include <vector>

// The noise levels of the style diffusion. A pure function; any thread may call it.
namespace norvox::StyleTTS2DiffusionSchedule {

// The Karras schedule: `numSteps` levels falling from sigmaMax to sigmaMin, evenly spaced in
// sigma^(1/rho), then a final 0. Fewer than 2 steps, or a bound or rho that is not finite and
// positive, throws StyleTTS2Error::invalidTensorShape.
std::vector<double> karrasSigmas(std::int64_t numSteps, double sigmaMin, double sigmaMax, double rho);

} // namespace norvox::StyleTTS2DiffusionSchedule
