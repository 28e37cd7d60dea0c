#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// What the speech package adds to multi-arrays. None of these is guarded: callers own the
// arrays they pass for the duration of the call.
namespace norvox {

// Reads the first and the last element (when there is one) so both ends of the storage are
// touched before a model reads the array.
void prefetchToNeuralEngine(const platform::coreml::MLMultiArray& array);

// Sets every element to `value`: one fill of the storage when it holds exactly the elements
// (no padding), else element by element through the strides. float16 arrays take the fill
// only for zero.
void resetData(platform::coreml::MLMultiArray& array, double value);

// Copies the elements of `source` into `destination` at the same logical indices: one block
// move when both have the same data type, shape and strides and the destination holds exactly
// its elements, else element by element. Throws PlatformError (MLModelErrorDomain), touching
// nothing, when the source has fewer elements than the destination.
void copyData(platform::coreml::MLMultiArray& destination, const platform::coreml::MLMultiArray& source);

// The elements a shape holds: 1 for an empty shape; none for a negative dimension or a product
// beyond 64 bits.
std::optional<std::int64_t> shapeElementCount(const std::vector<std::int64_t>& shape);

// A packed float32 (int32) array of `shape` holding a copy of `values`; none, allocating
// nothing, when shapeElementCount(shape) is not the number of values, which each caller reports
// in its own words. The runtime's errors pass through.
std::shared_ptr<platform::coreml::MLMultiArray> packedArray(std::span<const float> values,
                                                            const std::vector<std::int64_t>& shape);
std::shared_ptr<platform::coreml::MLMultiArray> packedArray(std::span<const std::int32_t> values,
                                                            const std::vector<std::int64_t>& shape);

// Every element as a float, in row-major order of the logical shape, read through the strides
// (so a transposed or padded layout gives its logical order); one block copy for a contiguous
// float32 array.
std::vector<float> floatElements(const platform::coreml::MLMultiArray& array);

} // namespace norvox
