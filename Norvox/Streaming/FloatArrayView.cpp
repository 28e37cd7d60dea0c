/*
 * Checks a model output's layout once, when the view is built, so that the unchecked element reads
 * can rely on it; index checks are left to the caller through requireIndex().
 */
#include "Norvox/Streaming/FloatArrayView.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"

namespace norvox {

using platform::coreml::MLMultiArrayDataType;

FloatArrayView::FloatArrayView(const platform::coreml::MLMultiArray& array, std::string name, std::size_t rank)
    : array_(array), name_(std::move(name)), reader_(array) {
    // Messages use name_ because the parameter has already been moved from.
    if (array.dataType() != MLMultiArrayDataType::float16 && array.dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("\"" + name_ + "\" holds neither float32 nor float16 elements");
    }
    // dimension(), stride() and at() index the shape and strides unchecked, so a wrong rank must
    // stop here.
    if (array.shape().size() != rank) {
        throw ASRError::processingFailed("\"" + name_ + "\" has rank " + std::to_string(array.shape().size()) +
                                         ", expected " + std::to_string(rank));
    }
    if (array.hasNegativeStride()) throw ASRError::processingFailed("\"" + name_ + "\" has a negative stride");
}

// The upper bound is exclusive: for a dimension of 5, index 4 passes and 5 throws.
void FloatArrayView::requireIndex(std::size_t axis, std::int64_t index, std::string_view what) const {
    if (index < 0 || index >= dimension(axis)) {
        throw ASRError::processingFailed(std::string(what) + " " + std::to_string(index) + " is outside \"" + name_ +
                                         "\" (" + std::to_string(dimension(axis)) + " along axis " +
                                         std::to_string(axis) + ")");
    }
}

} // namespace norvox
