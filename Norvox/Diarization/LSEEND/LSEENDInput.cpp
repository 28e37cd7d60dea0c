/*
 * Holds the tensors of one prediction and exposes them to the model by name. The recurrent state
 * is served as input and bound as output through the same tensors, so running the chunks in order
 * carries the state forward without copying. Whenever the state object is replaced, the bindings
 * have to be rebuilt.
 */
#include "Norvox/Diarization/LSEEND/LSEENDInput.hpp"

#include "Norvox/Diarization/LSEEND/LSEENDError.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cstring>

namespace norvox {
namespace {

using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;

constexpr const char* featuresName = "features";
constexpr const char* maskName = "valid_mask";

// The tensor must hold float32, since raw bytes are copied. Comparing element counts first keeps
// the copy inside the tensor.
void copyInto(MLMultiArray& tensor, std::span<const float> values) {
    if (static_cast<std::int64_t>(values.size()) != tensor.count()) {
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(values.size()) +
                                            " expected=" + std::to_string(tensor.count()));
    }
    std::memcpy(tensor.dataPointer(), values.data(), values.size_bytes());
}

} // namespace

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(metadata)),
      melFeatures_(std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, metadata.melFrames(), metadata.nMels},
                                                  DataType::float32)),
      decoderMask_(std::make_shared<MLMultiArray>(MLMultiArray::Shape{metadata.chunkSize}, DataType::float32)),
      outputProbs_(
          ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers}, DataType::float32, false)) {
    bindOutputs();
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
    copyInto(*decoderMask_, decoderMask);
    copyInto(*melFeatures_, melFeatures);
    // Counting zeros suits a mask whose zeros all lead: 0, 0, 0, 0, 1 gives 4 frames to drop.
    warmupFrames_ =
        warmupFrames ? *warmupFrames
                     : std::count_if(decoderMask.begin(), decoderMask.end(), [](float value) { return value == 0.0f; });
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    // The old bindings still name the previous tensors. Without this call the model would read the
    // new state but write its updates elsewhere, and the state would stop advancing.
    bindOutputs();
}

void LSEENDInput::bindOutputs() {
    platform::coreml::MLPredictionOptions::OutputBackings backings{{"probs", outputProbs_}};
    // Index k pairs an output name with the tensor that featureValue() returns for the input name
    // at the same index; both loops depend on the order of tensors() matching bindings.
    for (std::size_t k = 0; k < LSEENDState::bindings.size(); ++k)
        backings.emplace(std::string(LSEENDState::bindings[k].output), state_.tensors()[k]);
    predictionOptions_.setOutputBackings(std::move(backings));
}

std::vector<std::string> LSEENDInput::featureNames() const {
    std::vector<std::string> names{featuresName};
    for (const auto& binding : LSEENDState::bindings)
        names.emplace_back(binding.input);
    names.emplace_back(maskName);
    return names;
}

std::optional<platform::coreml::MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == featuresName) return platform::coreml::MLFeatureValue(melFeatures_);
    if (name == maskName) return platform::coreml::MLFeatureValue(decoderMask_);
    for (std::size_t k = 0; k < LSEENDState::bindings.size(); ++k) {
        if (name == LSEENDState::bindings[k].input) return platform::coreml::MLFeatureValue(state_.tensors()[k]);
    }
    // A name the model does not share with this input yields no value rather than an error.
    return std::nullopt;
}

} // namespace norvox
