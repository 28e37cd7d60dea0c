#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// Flat arrays into the model runtime's multi-arrays for the Supertonic-3 models
// (norvox::floatElements reads them back). Pure functions; any thread may call them on arrays
// it does not share with a writer.
namespace norvox::Supertonic3MultiArray {

using Shape = std::vector<std::int64_t>;

// A packed array of `shape` holding a copy of `values`. A count other than the shape's product
// (1 for an empty shape) throws Supertonic3Error::invalidTensorShape ("makeFloat32" or
// "makeInt32"); the runtime's errors pass through.
std::shared_ptr<platform::coreml::MLMultiArray> makeFloat32(std::span<const float> values, const Shape& shape);
std::shared_ptr<platform::coreml::MLMultiArray> makeInt32(std::span<const std::int32_t> values, const Shape& shape);

} // namespace norvox::Supertonic3MultiArray
