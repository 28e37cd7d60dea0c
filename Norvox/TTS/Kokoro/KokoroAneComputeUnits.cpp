/*
 * Maps a preset or the system version to a set of compute units for the Kokoro stages, and looks
 * up the units of one stage. Each named configuration comes from one of two helpers: uniform gives
 * all stages the same units, and aneWithTail starts from that and changes noise and tail together.
 * fromPreset only selects among these configurations.
 */
#include "Norvox/TTS/Kokoro/KokoroAneComputeUnits.hpp"

#include "platform/core/OperatingSystemVersion.hpp"

namespace norvox {
namespace {

using Units = KokoroAneComputeUnits::Units;

// The same units for every stage.
KokoroAneComputeUnits uniform(Units units) { return {units, units, units, units, units, units, units}; }

// The Neural Engine everywhere but noise and tail.
KokoroAneComputeUnits aneWithTail(Units tailUnits) {
    auto units = uniform(Units::cpuAndNeuralEngine);
    units.noise = tailUnits;
    units.tail = tailUnits;
    return units;
}

} // namespace

KokoroAneComputeUnits KokoroAneComputeUnits::defaultValue() {
    // System 26 gives aneTailGpu, system 27 gives aneTailCpu.
    return platform::OperatingSystemVersion::current().majorVersion >= 27 ? aneTailCpu() : aneTailGpu();
}

KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return uniform(Units::cpuAndNeuralEngine); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return uniform(Units::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return uniform(Units::cpuOnly); }
KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu() { return aneWithTail(Units::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::aneTailCpu() { return aneWithTail(Units::cpuOnly); }

KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset) {
    case TtsComputeUnitPreset::defaultPreset: return defaultValue();
    case TtsComputeUnitPreset::allAne: return allAne();
    case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
    case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
    case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
    }
    // Reached only by a value outside the cases above; a new preset without its own case would
    // land here too.
    return defaultValue();
}

Units KokoroAneComputeUnits::units(KokoroAneStage stage) const {
    switch (stage) {
    case KokoroAneStage::albert: return albert;
    case KokoroAneStage::postAlbert: return postAlbert;
    case KokoroAneStage::alignment: return alignment;
    case KokoroAneStage::prosody: return prosody;
    case KokoroAneStage::noise: return noise;
    case KokoroAneStage::vocoder: return vocoder;
    case KokoroAneStage::tail: return tail;
    }
    // A stage value without a case gets the albert units rather than an error, so a new stage
    // needs its own case above.
    return albert;
}

} // namespace norvox
