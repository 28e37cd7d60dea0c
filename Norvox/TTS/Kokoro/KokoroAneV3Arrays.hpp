#pragma once

#include "Norvox/TTS/Kokoro/KokoroAneArrays.hpp"

// The multi-array builders of the v3 pipeline: the legacy builders' jobs over the runtime's own
// allocation. Their contiguity test lets a size-0 dimension zero the expected stride of every
// dimension before it; a source that is not contiguous is read into a float list first. Count
// mismatches are refused with std::length_error. Stateless; safe from any thread.
namespace norvox::KokoroAneV3Arrays {

using Array = KokoroAneArrays::Array;
using DataType = KokoroAneArrays::DataType;
using Shape = KokoroAneArrays::Shape;

std::shared_ptr<Array> int32Array(const Shape& shape, std::span<const std::int32_t> values);
std::shared_ptr<Array> float32Array(const Shape& shape, std::span<const float> values);
std::shared_ptr<Array> float16Array(const Shape& shape, std::span<const float> values);
std::shared_ptr<Array> float32Array(const Shape& shape, const Array& source);
std::shared_ptr<Array> float16Array(const Shape& shape, const Array& source);

std::vector<float> readFloats(const Array& array);

// Whether every dimension above 1 has the stride the dimensions after it span, each counted
// with its own size (so 0 for anything before a size-0 dimension).
bool isContiguous(const Array& array);

} // namespace norvox::KokoroAneV3Arrays
