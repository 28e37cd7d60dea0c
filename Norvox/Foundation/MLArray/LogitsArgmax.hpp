#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <vector>

namespace norvox {

// Greedy decoding of a logits array: the best token per frame. Stateless; safe on any thread.
struct LogitsArgmax {
    // For each frame i < frames of the first batch entry of a [batch, time, vocabulary] float32
    // or float16 array, the index of the largest of its vocabulary values (the lowest index
    // among equal values). Throws PlatformError (MLModelErrorDomain, featureType), reading
    // nothing, for fewer than three dimensions, another data type, an innermost stride other
    // than 1, a negative stride, or frames outside 0 ... time.
    static std::vector<int> argmaxPerFrame(const platform::coreml::MLMultiArray& logits, std::int64_t frames);
};

} // namespace norvox
