/*
 * Creates, copies and advances the recurrent state of the decoder. A fresh state starts from
 * zeroed arrays, update() then swaps in the arrays of each decoder output, and copyOf() splits off
 * a state that later writes to the source's arrays cannot reach.
 */
#include "Norvox/ASR/TDT/TdtDecoderState.hpp"

#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"
#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"

namespace norvox {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> zeroedStateArray(int decoderLayers) {
    auto array = ANEMemoryUtils::createAlignedArray({decoderLayers, 1, ASRConstants::decoderHiddenSize},
                                                    MLMultiArrayDataType::float32, true);
    resetData(*array, 0);
    return array;
}

std::shared_ptr<MLMultiArray> copiedArray(const MLMultiArray& source) {
    // The copy is float32 whatever the source's type, and a plain array rather than one from
    // createAlignedArray.
    auto array = std::make_shared<MLMultiArray>(source.shape(), MLMultiArrayDataType::float32);
    copyData(*array, source);
    return array;
}

} // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(zeroedStateArray(decoderLayers)), cellState(zeroedStateArray(decoderLayers)) {}

TdtDecoderState TdtDecoderState::copyOf(const TdtDecoderState& source) {
    // The private empty state avoids allocating zeroed arrays only to replace them;
    // predictorOutput stays null.
    TdtDecoderState copy;
    copy.hiddenState = copiedArray(*source.hiddenState);
    copy.cellState = copiedArray(*source.cellState);
    copy.lastToken = source.lastToken;
    copy.timeJump = source.timeJump;
    return copy;
}

void TdtDecoderState::update(const platform::coreml::MLFeatureProvider& decoderOutput) {
    // The pointer is replaced and no elements are copied, so copies of this state made earlier
    // keep the old array. Each array is taken on its own: without "c_out" the old cellState stays.
    if (const auto hidden = decoderOutput.featureValue("h_out"); hidden && hidden->multiArrayValue()) {
        hiddenState = hidden->multiArrayValue();
    }
    if (const auto cell = decoderOutput.featureValue("c_out"); cell && cell->multiArrayValue()) {
        cellState = cell->multiArrayValue();
    }
}

} // namespace norvox
