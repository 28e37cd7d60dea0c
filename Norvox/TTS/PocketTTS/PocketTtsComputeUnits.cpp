/*
 * Builds the preset compute unit choices, fills absent fields with defaults and names units for
 * logs.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsComputeUnits.hpp"

namespace norvox {

using platform::coreml::MLComputeUnits;

PocketTtsComputeUnits PocketTtsComputeUnits::avoidNeuralEngine() {
    // Positional, in the order of the struct's fields: the fourth, cpuOnly, is the Mimi decoder,
    // so reordering the fields would move it.
    return {MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly,
            MLComputeUnits::cpuAndGPU};
}

PocketTtsComputeUnits PocketTtsComputeUnits::uniform(Units units) { return {units, units, units, units, units}; }

PocketTtsComputeUnits::Resolved PocketTtsComputeUnits::resolved(PocketTtsModelPlacement placement) const {
    // Placement matters only while flowLM is absent; a set value wins. mimiEncoder has no part in
    // the result.
    const Units flowDefault =
        placement == PocketTtsModelPlacement::ane ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    return {conditioner.value_or(MLComputeUnits::all), flowLM.value_or(flowDefault),
            flowDecoder.value_or(MLComputeUnits::all), mimiDecoder.value_or(MLComputeUnits::cpuOnly)};
}

std::string pocketTtsLabel(MLComputeUnits units) {
    if (const auto name = platform::coreml::name(units)) return std::string(*name);
    return "unknown(" + std::to_string(platform::coreml::rawValue(units)) + ")";
}

} // namespace norvox
