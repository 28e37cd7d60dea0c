#pragma once

#include <array>

namespace platform::coreml {

// Where a model may run. Any other raw value is representable (static_cast from an int) and
// kept as given; the runtime records the units and runs every model on the CPU.
enum class MLComputeUnits : int {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

inline constexpr std::array<MLComputeUnits, 4> allComputeUnits{MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU,
                                                               MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine};

constexpr int rawValue(MLComputeUnits units) { return static_cast<int>(units); }
// Every raw value gives compute units; the four named cases are the ones above.
constexpr MLComputeUnits computeUnitsFromRawValue(int raw) { return static_cast<MLComputeUnits>(raw); }

} // namespace platform::coreml
