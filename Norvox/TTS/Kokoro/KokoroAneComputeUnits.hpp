#pragma once

#include "Norvox/TTS/Common/TtsComputeUnitPreset.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneStage.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

namespace norvox {

// Where each of the seven Kokoro stages may run, chosen when an engine is created. The legacy
// load applies one field per stage model; the v3 load accepts only its two default presets.
// A plain value; one built without arguments equals aneTailGpu.
struct KokoroAneComputeUnits {
    using Units = platform::coreml::MLComputeUnits;

    Units albert = Units::cpuAndNeuralEngine;     // text encoder
    Units postAlbert = Units::cpuAndNeuralEngine; // duration predictor
    Units alignment = Units::cpuAndNeuralEngine;  // alignment
    Units prosody = Units::cpuAndNeuralEngine;    // pitch and energy
    Units noise = Units::cpuAndGPU;               // harmonic noise source
    Units vocoder = Units::cpuAndNeuralEngine;    // vocoder body
    Units tail = Units::cpuAndGPU;                // vocoder tail

    // The Neural Engine for every stage but noise and tail, which take the GPU below system
    // major version 27 and the CPU alone from 27 on (the system read at each call).
    static KokoroAneComputeUnits defaultValue();
    static KokoroAneComputeUnits allAne();
    static KokoroAneComputeUnits cpuAndGpu();
    static KokoroAneComputeUnits cpuOnly();
    static KokoroAneComputeUnits aneTailGpu();
    static KokoroAneComputeUnits aneTailCpu();
    // The units a shared preset names; its default reads the system at this call.
    static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);

    // The field of one stage.
    Units units(KokoroAneStage stage) const;

    friend bool operator==(const KokoroAneComputeUnits&, const KokoroAneComputeUnits&) = default;
};

} // namespace norvox
