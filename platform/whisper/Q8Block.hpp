#pragma once

#include <cstdint>

namespace platform::whisper {

// 32 values of a float32 vector quantised for the integer row products of the block types:
// value i is about values[i] * scale, with scale = (largest magnitude) / 127 and values in
// -127 ... 127. `sum` is the exact float32 sum of the 32 original values, which the kinds with
// a minimum multiply by it. A block holding a NaN or an infinity has a NaN scale and zero values,
// so every product with it is NaN.
struct Q8Block {
    float scale = 0.0f;
    float sum = 0.0f;
    std::int8_t values[32] = {};
};

} // namespace platform::whisper
