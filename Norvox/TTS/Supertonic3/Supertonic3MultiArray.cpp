/*
 * Packs flat values into Core ML arrays of a given shape. Both public functions share one template
 * and differ in element type and in the stage name an error carries.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3MultiArray.hpp"

#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"

namespace norvox::Supertonic3MultiArray {
namespace {

using platform::coreml::MLMultiArray;

template <typename T>
std::shared_ptr<MLMultiArray> make(std::span<const T> values, const Shape& shape, const char* stage) {
    // A null result means the values do not fit the shape: {1, 2, 3} needs six, so five values end
    // in the throw below, which reports 6 against 5.
    if (auto array = packedArray(values, shape)) return array;
    // A shape that holds no valid count reads as -1.
    throw Supertonic3Error::invalidTensorShape(stage,
                                               std::to_string(shapeElementCount(shape).value_or(-1)) + " (shape " +
                                                   Supertonic3Error::describe(shape) + ")",
                                               std::to_string(values.size()));
}

} // namespace

std::shared_ptr<MLMultiArray> makeFloat32(std::span<const float> values, const Shape& shape) {
    return make(values, shape, "makeFloat32");
}

std::shared_ptr<MLMultiArray> makeInt32(std::span<const std::int32_t> values, const Shape& shape) {
    return make(values, shape, "makeInt32");
}

} // namespace norvox::Supertonic3MultiArray
