#pragma once

#include "Norvox/Foundation/MLArray/StridedFloatReader.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace norvox {

// A read-only view of a float32 or float16 model output of a known rank that reads elements
// through the array's own strides and gives them as float (float16 converted exactly). It
// checks what it reads, so a misshapen output becomes an error that names it instead of a read
// outside the array. It does not own the array: the caller keeps it alive and unchanged.
class FloatArrayView {
public:
    // Throws ASRError::processingFailed naming `name` for another element type, another rank or
    // a negative stride.
    FloatArrayView(const platform::coreml::MLMultiArray& array, std::string name, std::size_t rank);

    std::int64_t dimension(std::size_t axis) const { return array_.shape()[axis]; }
    std::int64_t stride(std::size_t axis) const { return array_.strides()[axis]; }
    const std::string& name() const { return name_; }

    // The element at a storage offset the caller computed from the shape and strides.
    float atOffset(std::int64_t offset) const { return reader_.at(offset); }
    // The `count` elements at storage offsets base, base + stride, ..., written to `out`.
    void copy(std::int64_t base, std::int64_t stride, std::int64_t count, float* out) const {
        reader_.copy(base, stride, count, out);
    }
    // Element [0, i, j] of a rank-3 array, [0, i, j, k] of a rank-4 one (unchecked indices).
    float at(std::int64_t i, std::int64_t j) const { return reader_.at(i, j); }
    float at(std::int64_t i, std::int64_t j, std::int64_t k) const {
        return atOffset(i * stride(1) + j * stride(2) + k * stride(3));
    }

    // Throws ASRError::processingFailed naming the array unless 0 <= index < dimension(axis).
    void requireIndex(std::size_t axis, std::int64_t index, std::string_view what) const;

private:
    const platform::coreml::MLMultiArray& array_;
    std::string name_;
    StridedFloatReader reader_;
};

} // namespace norvox
