/*
 * Maps a compute-unit setting to a string literal, so the returned view stays valid for the whole
 * run and needs no owner.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2ComputeUnits.hpp"

namespace norvox::StyleTTS2ComputeUnits {

std::string_view name(platform::coreml::MLComputeUnits units) {
    using platform::coreml::MLComputeUnits;
    switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

} // namespace norvox::StyleTTS2ComputeUnits
