/*
 * Runs the joint model for one encoder frame and brings the prediction network's output into the
 * layout the joint reads. runJointPrepared copies the frame into the caller's buffer, predicts
 * with reusable output arrays and turns the outputs into a checked TdtJointDecision.
 * normalizeDecoderProjection has to fill the decoder half of the joint's input beforehand, since
 * runJointPrepared writes only the encoder half. Outputs that break the expected types or shapes
 * raise ASRError::processingFailed.
 */
#include "Norvox/ASR/TDT/TdtModelInference.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/ASR/TDT/FitsInt32.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"
#include "platform/accelerate/Gemm.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using platform::coreml::describeShape;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// A stored element as an int32 value (NaN and out-of-range values cannot come from an int32 array).
int asInt32(double value) {
    // Clamping would let NaN through, and converting NaN to int is undefined behaviour, so it is
    // handled first.
    if (std::isnan(value)) return 0;
    return static_cast<int>(std::clamp(value, static_cast<double>(std::numeric_limits<int>::min()),
                                       static_cast<double>(std::numeric_limits<int>::max())));
}

// For outputs a decision cannot do without: a missing one throws, whereas extractArray reports an
// absent output as nullopt.
std::shared_ptr<MLMultiArray> decisionArray(const platform::coreml::MLFeatureProvider& outputs, const char* name) {
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) {
        throw ASRError::processingFailed(std::string("Joint decision output missing ") + name);
    }
    return value->multiArrayValue();
}

std::string joinedDimensions(const MLMultiArray::Shape& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += "x";
        text += std::to_string(shape[i]);
    }
    return text;
}

template <class Element>
std::optional<std::vector<Element>> extractArray(const platform::coreml::MLFeatureProvider& provider,
                                                 const std::string& key, MLMultiArrayDataType type,
                                                 const char* typeName) {
    const auto value = provider.featureValue(key);
    if (!value || !value->multiArrayValue()) return std::nullopt;
    const auto& array = *value->multiArrayValue();
    // Absence is allowed but a wrong element type is not: it throws instead of converting, so a
    // changed model output is noticed.
    if (array.dataType() != type) {
        throw ASRError::processingFailed(std::string("Expected ") + typeName + " for " + key + ", got " +
                                         std::to_string(platform::coreml::rawValue(array.dataType())));
    }
    // Read through the strides: a padded or broadcast array never reads past its storage.
    std::vector<Element> elements;
    elements.reserve(static_cast<std::size_t>(array.count()));
    for (std::int64_t i = 0; i < array.count(); ++i) {
        if constexpr (std::is_same_v<Element, int>) {
            elements.push_back(asInt32(array.value(i)));
        } else {
            elements.push_back(static_cast<float>(array.value(i)));
        }
    }
    return elements;
}

bool sameBackings(const platform::coreml::MLPredictionOptions::OutputBackings& current,
                  const TdtModelInference::JointBackings& wanted) {
    // Compares pointers, not contents: two arrays with equal values still count as different
    // backings.
    const auto is = [&](const char* name, const std::shared_ptr<MLMultiArray>& array) {
        const auto it = current.find(name);
        return it != current.end() && it->second == array;
    };
    // The size check matters as well: a map holding the three wanted arrays plus another entry
    // must be set anew.
    return current.size() == 3 && is("token_id", wanted.tokenId) && is("token_prob", wanted.tokenProb) &&
           is("duration", wanted.duration);
}

} // namespace

TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                                     const platform::coreml::MLModel& model, float* encoderDestination,
                                                     std::int64_t encoderDestinationStride,
                                                     const ReusableJointInputProvider& inputProvider,
                                                     const JointBackings& backings, bool needsTopK) {
    // encoderDestination has to point into the array that inputProvider hands to the model; the
    // frame reaches the prediction only through that memory.
    encoderFrames.copyFrame(timeIndex, encoderDestination, encoderDestinationStride);
    // The backings stay the same for a whole decode; setting them again would only reallocate.
    if (!sameBackings(predictionOptions.outputBackings(), backings)) {
        predictionOptions.setOutputBackings(
            {{"token_id", backings.tokenId}, {"token_prob", backings.tokenProb}, {"duration", backings.duration}});
    }
    const auto outputs = model.prediction(inputProvider, predictionOptions);

    // Results are taken from the returned outputs rather than from the backings, so the checks
    // apply to what the prediction actually delivered.
    const auto tokenId = decisionArray(*outputs, "token_id");
    const auto tokenProb = decisionArray(*outputs, "token_prob");
    const auto duration = decisionArray(*outputs, "duration");
    // Only the element count matters, so {1}, {1, 1} and {1, 1, 1} all pass.
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    TdtJointDecision decision{asInt32(tokenId->value(0)), static_cast<float>(tokenProb->value(0)),
                              asInt32(duration->value(0)), std::nullopt, std::nullopt};
    // Without a language the top-K outputs are not even looked up, which spares two vector
    // allocations per frame.
    if (!needsTopK) return decision;

    decision.topKIds = extractInt32Array(*outputs, "top_k_ids");
    decision.topKLogits = extractFloat32Array(*outputs, "top_k_logits");
    // Lengths can be compared only when both lists are there; a lone list falls through to the
    // next check and throws. Both missing is accepted, and the decision then carries no
    // alternatives.
    if (decision.topKIds && decision.topKLogits && decision.topKIds->size() != decision.topKLogits->size()) {
        throw ASRError::processingFailed(
            "Joint decision top-K length mismatch: " + std::to_string(decision.topKIds->size()) + " vs " +
            std::to_string(decision.topKLogits->size()));
    }
    if (decision.topKIds.has_value() != decision.topKLogits.has_value()) {
        throw ASRError::processingFailed(
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    }
    return decision;
}

// Accepts {1, 1, width} and {1, width, 1} and writes {1, width, 1}. A given destination is filled
// in place and returned, so a provider that holds it sees the new values; a null one is allocated
// here.
std::shared_ptr<MLMultiArray> TdtModelInference::normalizeDecoderProjection(const MLMultiArray& projection,
                                                                            std::shared_ptr<MLMultiArray> destination) {
    constexpr std::int64_t width = ASRConstants::decoderHiddenSize;
    const auto& shape = projection.shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid decoder projection rank: " + describeShape(shape));
    }
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    }
    if (projection.dataType() != MLMultiArrayDataType::float32) {
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(platform::coreml::name(projection.dataType())));
    }
    std::size_t hiddenAxis = 0;
    std::size_t timeAxis = 0;
    // The last axis is tried first. For {1, 1, width} the hidden values lie along axis 2, for {1,
    // width, 1} along axis 1. If both axes equal width, axis 2 is chosen and the time check below
    // rejects the shape unless width is 1.
    if (shape[2] == width) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == width) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + describeShape(shape));
    }
    // Just one time step is copied; a longer axis would mean that further steps were dropped
    // silently.
    if (shape[timeAxis] != 1) {
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + describeShape(shape));
    }
    if (destination) {
        const auto& dims = destination->shape(); // compared in place: this runs once per decoded token
        if (destination->dataType() != MLMultiArrayDataType::float32 || dims.size() != 3 || dims[0] != 1 ||
            dims[1] != width || dims[2] != 1) {
            // A wrong destination throws instead of being replaced: the joint's provider would go
            // on reading the old array.
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                             joinedDimensions(destination->shape()));
        }
    } else {
        destination = ANEMemoryUtils::createAlignedArray({1, width, 1}, MLMultiArrayDataType::float32, true);
    }
    // Batch and time both have length 1, so the hidden axis alone locates an element: value i lies
    // at i * sourceStride. With a stride of 1 the values are contiguous; a padded array has a
    // larger one.
    const auto sourceStride = projection.strides()[hiddenAxis];
    const auto destinationStride = destination->strides()[1];
    if (!fitsInt32(destinationStride))
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    // A negative stride addresses elements before the data pointer, which BLAS would not read.
    if (!fitsInt32(sourceStride) || sourceStride < 0)
        throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    // Copying by stride moves exactly width values and leaves padding between the destination's
    // elements as it is.
    platform::accelerate::stridedCopy(static_cast<std::size_t>(width),
                                      static_cast<const float*>(projection.dataPointer()), sourceStride,
                                      static_cast<float*>(destination->dataPointer()), destinationStride);
    return destination;
}

std::optional<std::vector<int>>
TdtModelInference::extractInt32Array(const platform::coreml::MLFeatureProvider& provider, const std::string& key) {
    return extractArray<int>(provider, key, MLMultiArrayDataType::int32, "Int32");
}

std::optional<std::vector<float>>
TdtModelInference::extractFloat32Array(const platform::coreml::MLFeatureProvider& provider, const std::string& key) {
    return extractArray<float>(provider, key, MLMultiArrayDataType::float32, "Float32");
}

} // namespace norvox
