#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// The multi-array builders of the legacy Kokoro chain: arrays over a block of their own
// (zero-filled, 64-byte aligned, 16,384 bytes of slack behind the data, row-major strides,
// freed with the array), filled from value lists or from other arrays, and read back as floats.
// Element i is always the i-th element in row-major order of the shape, whatever the strides.
// Contiguous layouts take byte copies and bulk half/single conversions; other layouts and
// element types go element by element. Builders refuse a value list or a source array whose
// count differs from the shape's with std::length_error. Stateless; safe from any thread.
namespace norvox::KokoroAneArrays {

using Array = platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;
using Shape = Array::Shape;

// Bytes of slack behind the data of every array makeArray builds.
inline constexpr std::size_t slackBytes = 16384;

// A zero-filled array of the shape and type. Throws the runtime's error when it cannot exist.
std::shared_ptr<Array> makeArray(const Shape& shape, DataType dataType);

std::shared_ptr<Array> int32Array(const Shape& shape, std::span<const std::int32_t> values);
std::shared_ptr<Array> float32Array(const Shape& shape, std::span<const float> values);
// The values rounded to half precision.
std::shared_ptr<Array> float16Array(const Shape& shape, std::span<const float> values);
// A new array of the type holding the source's elements in element order.
std::shared_ptr<Array> float32Array(const Shape& shape, const Array& source);
std::shared_ptr<Array> float16Array(const Shape& shape, const Array& source);

// Every element in element order as a float; an empty array gives an empty list.
std::vector<float> readFloats(const Array& array);

// Whether the strides are row-major for the shape, dimensions below 2 ignored (a size-0
// dimension counts as 1 for the dimensions before it).
bool isContiguous(const Array& array);
// Copies elements 0 ... count - 1 of `source` into `target` through their strides, each taken
// as a single-precision float.
void genericCopy(const Array& source, Array& target, std::int64_t count);

// Steps the v3 builders share, with the contiguity each family judges by.
// Stores the values into `target` (int32, float32 or float16; count checked) in one pass.
void storeValues(std::span<const std::int32_t> values, Array& target);
void storeValues(std::span<const float> values, Array& target);
// Copies `source` into `target` (counts checked): bytes or one bulk conversion when both are
// `contiguous` and the types allow, else element by element.
void copyElements(const Array& source, Array& target, bool contiguous);
// The elements as floats: one block copy or bulk conversion for a `contiguous` float32 or
// float16 array, else element by element.
std::vector<float> readFloats(const Array& array, bool contiguous);

} // namespace norvox::KokoroAneArrays
