/*
 * Allocates, clears and duplicates the recurrent tensors that link one chunk to the next. Shapes
 * come from the model's metadata, and each operation walks the tensors by index, so their order is
 * the contract with the bindings table.
 */
#include "Norvox/Diarization/LSEEND/LSEENDState.hpp"

#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"

#include <cstring>

namespace norvox {
namespace {

using DataType = platform::coreml::MLMultiArrayDataType;

// Zeroes the whole storage, padding included, so no stale value hides between rows.
void zeroFill(platform::coreml::MLMultiArray& array) {
    // The span counts elements, hence the factor; all-zero bytes are 0.0f.
    std::memset(array.dataPointer(), 0, static_cast<std::size_t>(array.storageSpan()) * sizeof(float));
}

LSEENDState::Array aligned(const platform::coreml::MLMultiArray::Shape& shape) {
    auto array = ANEMemoryUtils::createAlignedArray(shape, DataType::float32, true);
    zeroFill(*array);
    return array;
}

} // namespace

// The order must match `bindings` and the index-based accessors. headDim() divides by nHeads, so a
// default-constructed metadata with zero heads must not reach this point.
LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : tensors_{aligned({m.encNLayers, 1, m.nHeads, m.headDim(), m.headDim()}),
               aligned({m.encNLayers, 1}),
               aligned({m.encNLayers, 1, m.convKernelSize, m.nUnits}),
               aligned({1, m.nUnits, 2 * m.convDelay}),
               aligned({m.decNLayers, m.maxNspks, m.nHeads, m.headDim(), m.headDim()}),
               aligned({m.decNLayers, 1})} {}

LSEENDState LSEENDState::copy() const {
    std::array<Array, 6> copies;
    for (std::size_t k = 0; k < tensors_.size(); ++k) {
        copies[k] = ANEMemoryUtils::createAlignedArray(tensors_[k]->shape(), tensors_[k]->dataType(), true);
        ANEMemoryUtils::strideAwareCopy(*tensors_[k], *copies[k]);
    }
    return LSEENDState(std::move(copies));
}

// Writes into the arrays `other` already owns, so pointers to them stay valid. Neither state may
// be moved-from, since its tensor pointers would then be null.
void LSEENDState::copy(LSEENDState& other) const {
    for (std::size_t k = 0; k < tensors_.size(); ++k)
        ANEMemoryUtils::strideAwareCopy(*tensors_[k], *other.tensors_[k]);
}

void LSEENDState::reset() {
    for (const auto& tensor : tensors_)
        zeroFill(*tensor);
}

} // namespace norvox
