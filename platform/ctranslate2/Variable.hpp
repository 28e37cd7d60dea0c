#pragma once

#include "platform/ctranslate2/DataType.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform::ctranslate2 {

// One variable of a model file: its element type, its row-major shape and its raw elements,
// exactly as stored. Names that alias each other share one set of bytes. Immutable once read,
// so it may be shared between threads.
struct Variable {
    DataType type = DataType::float32;
    std::vector<std::size_t> shape;                      // empty for a scalar
    std::shared_ptr<const std::vector<std::byte>> bytes; // elementCount() * itemSize(type) bytes

    bool isScalar() const { return shape.empty(); }
    std::size_t elementCount() const;
    // The elements as T, which must be the C++ type of `type` (the storage is suitably aligned).
    template <class T> const T* data() const { return reinterpret_cast<const T*>(bytes->data()); }

    // A scalar's value, whatever its numeric type.
    double scalarValue() const;
    // The elements as float32; throws std::invalid_argument unless stored as float32 or float16.
    std::vector<float> toFloat() const;
    // "[3, 4]" or "[]".
    std::string shapeText() const;
};

} // namespace platform::ctranslate2
