#pragma once

#include <array>
#include <optional>
#include <string_view>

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

// "cpuOnly", "cpuAndGPU", "all" or "cpuAndNeuralEngine"; nothing for any other raw value, which
// each caller names in its own way.
constexpr std::optional<std::string_view> name(MLComputeUnits units) {
    switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return std::nullopt;
}

} // namespace platform::coreml
