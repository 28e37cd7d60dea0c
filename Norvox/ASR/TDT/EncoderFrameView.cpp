/*
 * Gives frame-by-frame access to an encoder output whose two layouts differ only in axis order.
 * The constructor checks the array and works out the axes, strides and usable frame count once.
 * copyFrame then relies on those values and does only pointer arithmetic and a copy for each
 * frame.
 */
#include "Norvox/ASR/TDT/EncoderFrameView.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/TDT/FitsInt32.hpp"
#include "platform/accelerate/Gemm.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <cstring>

namespace norvox {
namespace {

using platform::coreml::describeShape;
using platform::coreml::MLMultiArrayDataType;

} // namespace

EncoderFrameView::EncoderFrameView(std::shared_ptr<const platform::coreml::MLMultiArray> encoderOutput,
                                   std::int64_t validLength, std::int64_t expectedHiddenSize)
    : hiddenSize_(expectedHiddenSize), array_(std::move(encoderOutput)) {
    const auto& shape = array_->shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + describeShape(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // The hidden axis is known by its size alone. With 640 expected, [1, 640, 100] gives time axis
    // 2 and [1, 100, 640] gives time axis 1. When both sizes fit, axis 1 is taken as hidden.
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis_ = 1;
        timeAxis_ = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis_ = 2;
        timeAxis_ = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + describeShape(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    const auto& strides = array_->strides();
    timeStride_ = strides[static_cast<std::size_t>(timeAxis_)];
    hiddenStride_ = strides[static_cast<std::size_t>(hiddenAxis_)];
    // Steps beyond validLength stay unreachable: 100 steps with validLength 60 leave frames 0 to
    // 59. A larger validLength is cut to the axis, and zero or less ends in the error below.
    count_ = std::min(shape[static_cast<std::size_t>(timeAxis_)], validLength);
    if (count_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (array_->dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(platform::coreml::name(array_->dataType())));
    }
    // A negative stride would address frames from before the storage: such arrays are refused.
    if (timeStride_ < 0 || hiddenStride_ < 0) {
        throw ASRError::processingFailed("Unsupported encoder output strides: " + describeShape(strides));
    }
    // The cast depends on the float32 check above, and array_ keeps the storage behind this raw
    // pointer alive.
    basePointer_ = static_cast<const float*>(array_->dataPointer());
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
    if (index < 0 || index >= count_) {
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    }
    // Strides count floats, not bytes. For [1, 4, 10] with strides 40, 10, 1, frame 3 starts at
    // element 3 and its values lie 10 apart.
    const float* frame = basePointer_ + index * timeStride_ + timeBaseOffset_;
    if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize_)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride_)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    // With both sides contiguous one block move is enough; memmove also allows the two ranges to
    // overlap.
    if (hiddenStride_ == 1 && destinationStride == 1) {
        if (destination != frame)
            std::memmove(destination, frame, static_cast<std::size_t>(hiddenSize_) * sizeof(float));
        return;
    }
    if (hiddenSize_ <= 0) return; // nothing to copy, as with BLAS
    // As BLAS reads a negative stride: the frame is laid down backwards from the far end, so the
    // copy stays within hiddenSize elements of the destination's span.
    float* start = destinationStride < 0 ? destination + (hiddenSize_ - 1) * -destinationStride : destination;
    // For 4 values and a destination stride of -2, start is destination + 6, so the values land at
    // offsets 6, 4, 2 and 0.
    platform::accelerate::stridedCopy(static_cast<std::size_t>(hiddenSize_), frame, hiddenStride_, start,
                                      destinationStride);
}

} // namespace norvox
