#pragma once

#include "platform/coreml/MLComputeUnits.hpp"

#include <string_view>

// How the StyleTTS2-family managers name compute units in their log lines.
namespace norvox::StyleTTS2ComputeUnits {

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown" for any other value.
std::string_view name(platform::coreml::MLComputeUnits units);

} // namespace norvox::StyleTTS2ComputeUnits
