#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>

namespace norvox {

// Reads the elements of a float32 or float16 array at storage offsets as float (float16
// widened exactly), through whatever strides the caller walks, negative ones included. It
// checks nothing: the caller has checked the element type and that every offset it reads lies
// inside the array. Holds a reference to the array; as thread-safe as reading the array.
class StridedFloatReader {
public:
    explicit StridedFloatReader(const platform::coreml::MLMultiArray& array);

    float at(std::int64_t offset) const;
    // The `count` elements at storage offsets base, base + stride, ..., written to `out`.
    void copy(std::int64_t base, std::int64_t stride, std::int64_t count, float* out) const;

private:
    const platform::coreml::MLMultiArray& array_;
    bool half_;
};

} // namespace norvox
