#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>

namespace norvox {

// Reads the elements of a model output as float through its strides, negative ones included:
// float32 directly, float16 widened exactly, any other element type through the array's
// generic access. Reads check nothing: the caller has checked, once, that every position it
// reads lies inside the array (covers() does that for a rank-3 plane). Holds a reference to
// the array; as thread-safe as reading the array.
class StridedFloatReader {
public:
    explicit StridedFloatReader(const platform::coreml::MLMultiArray& array);

    // Whether the array has rank 3 and at least `rows` × `columns` in axes 1 and 2.
    bool covers(std::int64_t rows, std::int64_t columns) const;

    // The element at a storage offset.
    float at(std::int64_t offset) const;
    // Element (0, i, j) of a rank-3 array: storage offset i × stride(1) + j × stride(2).
    float at(std::int64_t i, std::int64_t j) const { return at(i * stride1_ + j * stride2_); }
    // Element `index` in row-major order, of any rank.
    float flat(std::int64_t index) const { return at(array_.storageOffset(index)); }
    std::int64_t count() const { return array_.count(); }
    // The `count` elements at storage offsets base, base + stride, ..., written to `out`.
    void copy(std::int64_t base, std::int64_t stride, std::int64_t count, float* out) const;

private:
    const platform::coreml::MLMultiArray& array_;
    platform::coreml::MLMultiArrayDataType type_;
    std::int64_t stride1_ = 0; // 0 below rank 2
    std::int64_t stride2_ = 0; // 0 below rank 3
};

} // namespace norvox
