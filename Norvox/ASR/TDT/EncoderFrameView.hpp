#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>

namespace norvox {

// A read-only view over a 3-D float32 encoder output ([1, H, T] or [1, T, H]) that copies one
// frame (the H values of one time step) into a caller's buffer without copying the output. It
// keeps the array alive. Used by one decode at a time; it never writes to the array.
class EncoderFrameView {
public:
    // Throws ASRError::processingFailed for a rank other than 3, a batch other than 1, no axis of
    // the expected hidden size, no valid frame, a type other than float32 or a negative stride.
    EncoderFrameView(std::shared_ptr<const platform::coreml::MLMultiArray> encoderOutput, std::int64_t validLength,
                     std::int64_t expectedHiddenSize);

    // Copies frame `index` into destination[0], destination[stride], ...; throws
    // ASRError::processingFailed for an index outside 0 ..< count(), a hidden stride of 0, or a
    // size or stride beyond 32 bits. Allocates nothing.
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;

    std::int64_t hiddenSize() const { return hiddenSize_; }
    std::int64_t count() const { return count_; }
    int timeAxis() const { return timeAxis_; }
    int hiddenAxis() const { return hiddenAxis_; }
    std::int64_t timeStride() const { return timeStride_; }
    std::int64_t hiddenStride() const { return hiddenStride_; }
    std::int64_t timeBaseOffset() const { return timeBaseOffset_; }

private:
    std::int64_t hiddenSize_;
    std::int64_t count_ = 0;
    std::shared_ptr<const platform::coreml::MLMultiArray> array_;
    int timeAxis_ = 2;
    int hiddenAxis_ = 1;
    std::int64_t timeStride_ = 0;
    std::int64_t hiddenStride_ = 0;
    std::int64_t timeBaseOffset_ = 0;
    const float* basePointer_ = nullptr;
};

} // namespace norvox
