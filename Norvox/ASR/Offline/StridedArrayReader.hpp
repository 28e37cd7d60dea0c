#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <string>

namespace norvox {

// Reads the elements of a model output as float32 through its strides: float32 storage
// directly, float16 by the IEEE binary16 rules, any other element type through the array's
// generic access. Positions are not checked on each read: check the shape once with covers()
// and read inside it. Holds a reference to the array; as thread-safe as reading the array.
class StridedArrayReader {
public:
    explicit StridedArrayReader(const platform::coreml::MLMultiArray& array);

    // Whether the array has rank 3 and at least `rows` × `columns` in axes 1 and 2.
    bool covers(std::int64_t rows, std::int64_t columns) const;
    // Element (0, a, b) of a rank-3 array: storage offset a × stride(1) + b × stride(2).
    float at(std::int64_t a, std::int64_t b) const { return atOffset(a * stride1_ + b * stride2_); }
    // Element `index` in row-major order, of any rank.
    float flat(std::int64_t index) const { return atOffset(array_.storageOffset(index)); }
    std::int64_t count() const { return array_.count(); }

    // "[1, 1024, 188]"
    static std::string shapeText(const platform::coreml::MLMultiArray& array);

private:
    float atOffset(std::int64_t offset) const;

    const platform::coreml::MLMultiArray& array_;
    std::int64_t stride1_ = 0;
    std::int64_t stride2_ = 0;
};

} // namespace norvox
