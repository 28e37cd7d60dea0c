#pragma once

#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <memory>
#include <string>

namespace norvox {

// Array helpers the chunked diarizer's stages share. Stateless; safe on any thread.
struct DiarizerArrays {
    using MLMultiArray = platform::coreml::MLMultiArray;

    // A zero-filled, 64-byte aligned float32 array of the padded layout; a failed allocation is
    // DiarizerError(memoryAllocationFailed).
    static std::shared_ptr<MLMultiArray> alignedFloats(ANEMemoryOptimizer& optimizer, const MLMultiArray::Shape& shape);
    // Zeroes the storage the layout of one of our own arrays covers (padding included).
    static void clear(MLMultiArray& array);
    // "float16 [1, 589, 7]": what an error message says of an array it refuses.
    static std::string describe(const MLMultiArray& array);
};

} // namespace norvox
