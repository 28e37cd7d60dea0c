#pragma once

#include "platform/coreml/MLMultiArray.hpp"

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

} // namespace norvox
