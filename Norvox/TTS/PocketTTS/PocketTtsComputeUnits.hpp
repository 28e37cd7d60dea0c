#pragma once

#include "Norvox/Hub/PocketTtsModelPlacement.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

#include <optional>
#include <string>

namespace norvox {

// The compute units of each PocketTTS model. An absent field stands for the model's default,
// which `resolved` fills in for a placement. A plain value; not synchronised.
struct PocketTtsComputeUnits {
    using Units = platform::coreml::MLComputeUnits;

    // The four models a synthesis loads, each with definite compute units.
    struct Resolved {
        Units conditioner;
        Units flowLM;
        Units flowDecoder;
        Units mimiDecoder;
        bool operator==(const Resolved&) const = default;
    };

    std::optional<Units> conditioner; // conditioning models; default all
    std::optional<Units> flowLM;      // flow-LM step (and stateful) model; default by placement
    std::optional<Units> flowDecoder; // fused flow decoder; default all
    std::optional<Units> mimiDecoder; // Mimi decoder; default cpuOnly
    std::optional<Units> mimiEncoder; // Mimi encoder for voice cloning; default cpuAndGPU, applied by the store

    // Every field absent.
    static PocketTtsComputeUnits defaults() { return {}; }
    // Keeps every model off the Neural Engine.
    static PocketTtsComputeUnits avoidNeuralEngine();
    // The one value for all five models.
    static PocketTtsComputeUnits uniform(Units units);

    // The set fields, the rest from the defaults; the flow LM defaults to cpuAndNeuralEngine only
    // for `ane` (the stateful model's loader applies that default for `aneState` itself).
    Resolved resolved(PocketTtsModelPlacement placement) const;

    bool operator==(const PocketTtsComputeUnits&) const = default;
};

// The compute units as log lines print them: "cpuOnly", "cpuAndGPU", "all",
// "cpuAndNeuralEngine", or "unknown(<raw value>)" for any other value.
std::string pocketTtsLabel(platform::coreml::MLComputeUnits units);

} // namespace norvox
