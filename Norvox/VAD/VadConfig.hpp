#pragma once

#include "platform/coreml/MLComputeUnits.hpp"

namespace norvox {

// Settings of the voice activity detector (VadManager). A plain value.
struct VadConfig {
    // Probability at or above which a chunk counts as voice; also the base onset threshold of
    // segmentation and streaming events (0 ... 1).
    float defaultThreshold = 0.85f;
    bool debugMode = false; // carried for callers; the detector does not read it
    // Compute units the model is loaded with.
    platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::cpuAndNeuralEngine;

    // Threshold 0.85, debug off, CPU and Neural Engine.
    static const VadConfig& defaultValue();

    friend bool operator==(const VadConfig&, const VadConfig&) = default;
};

} // namespace norvox
