#pragma once

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <string>

// Small pieces of building model inputs and reading model outputs, shared by the recognizers.
namespace norvox::modelfeatures {

// A new zero-filled array.
std::shared_ptr<platform::coreml::MLMultiArray>
zeros(platform::coreml::MLMultiArray::Shape shape,
      platform::coreml::MLMultiArrayDataType type = platform::coreml::MLMultiArrayDataType::float32);
// An int32 array of `shape` (default [1]) holding `value` in its first element.
std::shared_ptr<platform::coreml::MLMultiArray> int32Scalar(std::int32_t value,
                                                            platform::coreml::MLMultiArray::Shape shape = {1});
// A zero float32 [1, bucket, width] array (width: the last dimension of `features`) starting
// with the first `frames` frames of `features` in row-major order: one block copy from dense
// float32 storage, element by element otherwise. `frames` must not exceed `bucket` nor the frames
// of `features`.
std::shared_ptr<platform::coreml::MLMultiArray> paddedFrames(const platform::coreml::MLMultiArray& features,
                                                             std::int64_t frames, std::int64_t bucket);
// The multi-array output `name`, or null when it is missing or of another type.
std::shared_ptr<platform::coreml::MLMultiArray> arrayOutput(const platform::coreml::MLFeatureProvider& outputs,
                                                            const std::string& name);
// The same, or ASRError::processingFailed(`missingText`) when there is none.
std::shared_ptr<platform::coreml::MLMultiArray> requiredOutput(const platform::coreml::MLFeatureProvider& outputs,
                                                               const std::string& name, const std::string& missingText);

} // namespace norvox::modelfeatures
