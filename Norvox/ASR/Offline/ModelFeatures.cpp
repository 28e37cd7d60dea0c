/*
 * Creates input arrays for models and fetches arrays from their predictions. The scalar and
 * padding helpers start from a zero-filled array and write just the leading values, while the
 * required lookup adds an error to the optional one.
 */
#include "Norvox/ASR/Offline/ModelFeatures.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"

#include <algorithm>

namespace norvox::modelfeatures {

using platform::coreml::MLMultiArray;

std::shared_ptr<MLMultiArray> zeros(MLMultiArray::Shape shape, platform::coreml::MLMultiArrayDataType type) {
    return std::make_shared<MLMultiArray>(std::move(shape), type);
}

std::shared_ptr<MLMultiArray> int32Scalar(std::int32_t value, MLMultiArray::Shape shape) {
    auto array = zeros(std::move(shape), platform::coreml::MLMultiArrayDataType::int32);
    // The shape must hold at least one element; any further ones stay zero.
    static_cast<std::int32_t*>(array->dataPointer())[0] = value;
    return array;
}

std::shared_ptr<MLMultiArray> paddedFrames(const MLMultiArray& features, std::int64_t frames, std::int64_t bucket) {
    const auto width = features.shape().back();
    auto padded = zeros({1, bucket, width});
    auto* values = static_cast<float*>(padded->dataPointer());
    // The count is flat over the row-major order: 100 frames of width 80 fill the first 8000
    // values of a 128-frame bucket, and the other 2240 stay zero.
    const auto count = frames * width;
    // A block copy is right only if the source has the same element type and its memory order
    // matches the logical order; otherwise each value is read by index and converted.
    if (features.dataType() == platform::coreml::MLMultiArrayDataType::float32 && features.isContiguous() &&
        !features.hasNegativeStride()) {
        std::copy_n(static_cast<const float*>(features.dataPointer()), count, values);
    } else {
        for (std::int64_t i = 0; i < count; ++i)
            values[i] = static_cast<float>(features.value(i));
    }
    return padded;
}

std::shared_ptr<MLMultiArray> arrayOutput(const platform::coreml::MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

std::shared_ptr<MLMultiArray> requiredOutput(const platform::coreml::MLFeatureProvider& outputs,
                                             const std::string& name, const std::string& missingText) {
    auto array = arrayOutput(outputs, name);
    if (!array) throw ASRError::processingFailed(missingText);
    return array;
}

} // namespace norvox::modelfeatures
