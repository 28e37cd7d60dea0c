#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Moves flat row-major arrays into the model runtime's multi-arrays for the StyleTTS2 stages
// (norvox::floatElements reads them back). Pure functions; any thread may call them on arrays
// it does not share with a writer.
namespace norvox::StyleTTS2MultiArray {

using Shape = std::vector<std::int64_t>;

// A packed array of `shape` holding `values` in order. A shape whose element count differs from
// the number of values (an empty shape counts as 1) throws StyleTTS2Error::invalidTensorShape;
// the runtime's own errors pass through.
std::shared_ptr<platform::coreml::MLMultiArray> makeFloat32(std::span<const float> values, const Shape& shape);
std::shared_ptr<platform::coreml::MLMultiArray> makeInt32(std::span<const std::int32_t> values, const Shape& shape);

Shape shape(const platform::coreml::MLMultiArray& array);

// "[1, 512, 64]".
std::string describe(const Shape& shape);

} // namespace norvox::StyleTTS2MultiArray
