#pragma once

#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLState.hpp"

#include <cstdint>
#include <vector>

namespace norvox {

// Reads model outputs into dense float rows and seeds a stateful decoder's key/value cache
// from a prefill model's outputs. Both Chatterbox engines use it. Pure functions; seedState
// writes the state it is given, which the caller must not use concurrently.
struct ChatterboxMLSupport {
    ChatterboxMLSupport() = delete;

    // The whole array in logical row-major order. Takes float16 and float32 arrays whose
    // innermost stride is 1, one block conversion or copy per row; anything else throws
    // ChatterboxError::processingFailed.
    static std::vector<float> floatBuffer(const platform::coreml::MLMultiArray& array);

    // Writes layer l's `layerElements` values of the key and value caches into the state
    // buffers "kv_k_<l>" and "kv_v_<l>" as float16, layers in ascending order, key first.
    // Everything is checked before the first write: caches under layerCount x layerElements
    // values, and a state buffer that is missing, not a packed float16 array or holds fewer
    // than layerElements values, throw ChatterboxError::processingFailed.
    static void seedState(platform::coreml::MLState& state, const platform::coreml::MLMultiArray& kvK,
                          const platform::coreml::MLMultiArray& kvV, int layerCount, std::int64_t layerElements);
};

} // namespace norvox
