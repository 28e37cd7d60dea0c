#pragma once

#include "Norvox/VAD/VadStreamEvent.hpp"
#include "Norvox/VAD/VadStreamState.hpp"

#include <optional>

namespace norvox {

// What one streamed chunk gave. A plain value.
struct VadStreamResult {
    VadStreamState state;                // to pass with the next chunk
    std::optional<VadStreamEvent> event; // at most one per chunk
    float probability = 0;               // speech probability of the chunk
};

} // namespace norvox
