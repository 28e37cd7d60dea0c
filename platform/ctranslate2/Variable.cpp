/*
 * Turns the raw bytes of a stored variable into numbers and text. The element type decides how the
 * bytes are read, and the shape gives how many elements there are.
 */
#include "platform/ctranslate2/Variable.hpp"

#include "platform/accelerate/Float16.hpp"

#include <bit>
#include <cstdint>
#include <stdexcept>

namespace platform::ctranslate2 {

std::size_t Variable::elementCount() const {
    // Starting at 1 gives a scalar, whose shape is empty, one element; a zero dimension makes the
    // count 0.
    std::size_t count = 1;
    for (auto dimension : shape)
        count *= dimension; // the reader checked that the product fits
    return count;
}

// Reads the first element without looking at the shape, so at least one must be stored.
double Variable::scalarValue() const {
    switch (type) {
    case DataType::float32: return *data<float>();
    case DataType::int8: return *data<std::int8_t>();
    case DataType::int16: return *data<std::int16_t>();
    case DataType::int32: return *data<std::int32_t>();
    case DataType::float16: return accelerate::halfToFloat(*data<std::uint16_t>());
    // A bfloat16 is the upper half of a float32: 0x3F80 becomes 0x3F800000, which is 1.0.
    case DataType::bfloat16: return std::bit_cast<float>(static_cast<std::uint32_t>(*data<std::uint16_t>()) << 16);
    }
    throw std::logic_error("unknown data type");
}

std::vector<float> Variable::toFloat() const {
    const auto count = elementCount();
    if (type == DataType::float32) return {data<float>(), data<float>() + count};
    if (type != DataType::float16)
        throw std::invalid_argument("is stored as " + std::string(dataTypeName(type)) + ", not float32 or float16");
    std::vector<float> values(count);
    accelerate::convertHalfToFloat({data<std::uint16_t>(), count}, values);
    return values;
}

std::string Variable::shapeText() const {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

} // namespace platform::ctranslate2
