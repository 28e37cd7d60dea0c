#include "Norvox/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"

#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

namespace norvox::StyleTTS2MultiArray {
namespace {

using platform::coreml::MLMultiArray;

template <typename T>
std::shared_ptr<MLMultiArray> make(std::span<const T> values, const Shape& shape, const char* stage) {
    if (auto array = packedArray(values, shape)) return array;
    throw StyleTTS2Error::invalidTensorShape(stage, std::to_string(values.size()) + " values", describe(shape));
}

} // namespace

std::shared_ptr<MLMultiArray> makeFloat32(std::span<const float> values, const Shape& shape) {
    return make(values, shape, "makeFloat32");
}

std::shared_ptr<MLMultiArray> makeInt32(std::span<const std::int32_t> values, const Shape& shape) {
    return make(values, shape, "makeInt32");
}

Shape shape(const MLMultiArray& array) { return array.shape(); }

std::string describe(const Shape& shape) { return platform::coreml::describeShape(shape); }

} // namespace norvox::StyleTTS2MultiArray
