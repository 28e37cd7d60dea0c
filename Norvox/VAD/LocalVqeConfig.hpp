#pragma once

#include "Norvox/Hub/LocalVqeChunk.hpp"
#include "Norvox/Hub/LocalVqeVariant.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

namespace norvox {

// Which enhancement model to use: variant, block size and compute units. A plain value.
struct LocalVqeConfig {
    LocalVqeVariant variant = LocalVqeVariant::v13;  // model size
    LocalVqeChunk chunk = LocalVqeChunk::batch256ms; // samples one model call consumes
    // Compute units the model is loaded with.
    platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::cpuOnly;

    // v1.3, 256 ms blocks, CPU only.
    static const LocalVqeConfig& defaultValue();

    friend bool operator==(const LocalVqeConfig&, const LocalVqeConfig&) = default;
};

} // namespace norvox
