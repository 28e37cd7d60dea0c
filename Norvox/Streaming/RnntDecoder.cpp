/*
 * Turns the frames of an encoder chunk into token ids. decodeWithEOU() copies a frame out of the
 * encoder tensor and hands it to a step, made of one fused model or of two models in turn, which
 * returns a token and proposed hidden and cell states. The steps are const; decodeWithEOU() stores
 * token and states together once a token is emitted. Chunks of one stream must therefore come in
 * order, with resetState() before the next stream.
 */
#include "Norvox/Streaming/RnntDecoder.hpp"

#include "Norvox/Streaming/RnntDecoderError.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace norvox {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Shape = MLMultiArray::Shape;

// Writes element 0 alone, which fills the whole array for the one-element shapes used here, [1, 1]
// and [1].
RnntDecoder::Array int32Array(Shape shape, int value) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
    static_cast<std::int32_t*>(array->dataPointer())[0] = value;
    return array;
}

// The multi-array output `name`; a missing one is missingOutput, another kind of value invalidTensor.
RnntDecoder::Array requiredArray(const MLFeatureProvider& output, const std::string& name) {
    const auto value = output.featureValue(name);
    if (!value) throw RnntDecoderError::missingOutput(name);
    if (!value->multiArrayValue()) throw RnntDecoderError::invalidTensor(name, "it is not a multi-array");
    return value->multiArrayValue();
}

// Element 0 of "token_id" as a token id.
int tokenOf(const MLFeatureProvider& output) {
    const auto array = requiredArray(output, "token_id");
    if (array->count() == 0) throw RnntDecoderError::invalidTensor("token_id", "it has no elements");
    const double value = array->value(0);
    // The checks come before the cast because converting a NaN or an out-of-range double to int is
    // undefined behaviour. 17.0 passes, 17.5 does not.
    if (!std::isfinite(value) || value != std::floor(value) || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw RnntDecoderError::invalidTensor("token_id", "element 0 is not a token id");
    }
    return static_cast<int>(value);
}

// A new state array: float32 of the state's shape, else invalidTensor.
RnntDecoder::Array stateOf(const MLFeatureProvider& output, const std::string& name, const Shape& stateShape) {
    auto array = requiredArray(output, name);
    // The new state is the next step's input, so it must have the type and shape of the one it
    // replaces. A mismatch is reported here and not by a later prediction.
    if (array->dataType() != MLMultiArrayDataType::float32 || array->shape() != stateShape) {
        throw RnntDecoderError::invalidTensor(name, "expected float32 " + platform::coreml::describeShape(stateShape) +
                                                        ", got " +
                                                        std::string(platform::coreml::name(array->dataType())) + " " +
                                                        platform::coreml::describeShape(array->shape()));
    }
    return array;
}

} // namespace

RnntDecoder::RnntDecoder(Model decoderModel, Model jointModel, Model fusedModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), fusedModel_(std::move(fusedModel)),
      hState_(makeZeroState(layers, hiddenSize)), cState_(makeZeroState(layers, hiddenSize)) {
    // Tests the members, since the parameters have been moved from. Both models are required even
    // when a fused model takes over the steps.
    if (!decoderModel_ || !jointModel_) throw std::invalid_argument("RnntDecoder needs a decoder and a joint model");
}

void RnntDecoder::resetState() {
    hState_ = makeZeroState(layers, hiddenSize);
    cState_ = makeZeroState(layers, hiddenSize);
    lastToken_ = blankId;
}

DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, int /*timeOffset*/, int skipFrames,
                                        std::optional<int> validOutLen) {
    const auto& shape = encoderOutput.shape();
    // T may be 0: the loop below then does not run and the result is empty.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1) {
        throw RnntDecoderError::invalidTensor("encoder output",
                                              "expected [1, D, T], got " + platform::coreml::describeShape(shape));
    }
    const std::int64_t hiddenDim = shape[1];
    const std::int64_t frames = shape[2];
    // With T = 10, validOutLen = 8 and skipFrames = 2, frames 2 to 7 are decoded. A validOutLen
    // above T is cut to T, and a negative skipFrames counts as 0. If the start is not below the
    // end, no model runs and the state stays as it was.
    const std::int64_t end = validOutLen ? std::min<std::int64_t>(frames, *validOutLen) : frames;

    DecodeResult result;
    for (std::int64_t t = std::max(skipFrames, 0); t < end; ++t) {
        const auto encoderStep = extractEncoderStep(encoderOutput, t, hiddenDim);
        // A frame can emit several tokens. With answers 17 and then 42, both are recorded for
        // frame t and the loop moves on without asking for a blank; the limit keeps a joint that
        // never answers blank from holding the loop on one frame.
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            auto step = fusedModel_ ? runFusedStep(*fusedModel_, encoderStep) : runReferenceStep(encoderStep);
            // Returns before the token is stored: it does not appear in tokenIds, the later frames
            // are not decoded, and the recurrent state stays that of the last emitted token.
            if (step.token == eouId) {
                result.eouDetected = true;
                return result;
            }
            // The proposed states are dropped on a blank. The prediction network advances on
            // emitted tokens alone, so the next frame starts from the same token and states.
            if (step.token == blankId) break;
            result.tokenIds.push_back(step.token);
            result.tokenFrames.push_back(static_cast<int>(t));
            // These three belong together: the next step feeds this token with the states returned
            // beside it. A step that throws has changed none of them.
            lastToken_ = step.token;
            hState_ = std::move(step.h);
            cState_ = std::move(step.c);
        }
    }
    return result;
}

// Runs the prediction network first, because the joint needs its output beside the encoder frame.
// The token comes from the joint, the new states from the prediction network.
RnntDecoder::StepResult RnntDecoder::runReferenceStep(const Array& encoderStep) const {
    const MLDictionaryFeatureProvider decoderInput(prepareDecoderInput(lastToken_, hState_, cState_));
    const auto decoderOutput = decoderModel_->prediction(decoderInput);
    const auto decoderStep = sliceDecoderStep(requiredArray(*decoderOutput, "decoder"));
    const MLDictionaryFeatureProvider jointInput(
        {{"encoder_step", MLFeatureValue(encoderStep)}, {"decoder_step", MLFeatureValue(decoderStep)}});
    const auto jointOutput = jointModel_->prediction(jointInput);
    const int token = tokenOf(*jointOutput);
    return {token, stateOf(*decoderOutput, "h_out", hState_->shape()),
            stateOf(*decoderOutput, "c_out", cState_->shape())};
}

// One prediction replaces both models of runReferenceStep(), so token and states come from the
// same output. This model takes no "target_length".
RnntDecoder::StepResult RnntDecoder::runFusedStep(const platform::coreml::MLModel& fused,
                                                  const Array& encoderStep) const {
    const MLDictionaryFeatureProvider input({{"targets", MLFeatureValue(int32Array({1, 1}, lastToken_))},
                                             {"h_in", MLFeatureValue(hState_)},
                                             {"c_in", MLFeatureValue(cState_)},
                                             {"encoder_step", MLFeatureValue(encoderStep)}});
    const auto output = fused.prediction(input);
    const int token = tokenOf(*output);
    return {token, stateOf(*output, "h_out", hState_->shape()), stateOf(*output, "c_out", cState_->shape())};
}

RnntDecoder::Array RnntDecoder::extractEncoderStep(const MLMultiArray& encoderOutput, std::int64_t timeIndex,
                                                   std::int64_t hiddenDim) {
    auto step = std::make_shared<MLMultiArray>(Shape{1, hiddenDim, 1}, MLMultiArrayDataType::float32);
    auto* out = static_cast<float*>(step->dataPointer());
    const auto& strides = encoderOutput.strides();
    // Strides count elements here, so channel i of frame t lies at i * strides[1] + t *
    // strides[2]: with strides of 10 and 1, channel 2 of frame 3 is element 23. Taking them from
    // the array keeps this right when its rows are padded. Other data types go through value() and
    // are converted to float.
    if (encoderOutput.dataType() == MLMultiArrayDataType::float32) {
        const auto* in = static_cast<const float*>(encoderOutput.dataPointer());
        for (std::int64_t i = 0; i < hiddenDim; ++i)
            out[i] = in[i * strides[1] + timeIndex * strides[2]];
    } else {
        for (std::int64_t i = 0; i < hiddenDim; ++i)
            out[i] = static_cast<float>(encoderOutput.value({0, i, timeIndex}));
    }
    return step;
}

MLDictionaryFeatureProvider::Dictionary RnntDecoder::prepareDecoderInput(int lastToken, const Array& h,
                                                                         const Array& c) {
    return {{"targets", MLFeatureValue(int32Array({1, 1}, lastToken))},
            {"target_length", MLFeatureValue(int32Array({1}, 1))},
            {"h_in", MLFeatureValue(h)},
            {"c_in", MLFeatureValue(c)}};
}

RnntDecoder::Array RnntDecoder::sliceDecoderStep(const Array& decoderOutput) {
    const auto& shape = decoderOutput->shape();
    // A single-frame output goes to the joint as the same array, uncopied. For [1, 640, 3], frame
    // 2 is copied into a new [1, 640, 1] array.
    if (shape.size() != 3 || shape[2] < 2) return decoderOutput;
    const std::int64_t width = shape[1];
    const std::int64_t last = shape[2] - 1;
    auto step = std::make_shared<MLMultiArray>(Shape{1, width, 1}, MLMultiArrayDataType::float32);
    auto* out = static_cast<float*>(step->dataPointer());
    for (std::int64_t i = 0; i < width; ++i)
        out[i] = static_cast<float>(decoderOutput->value({0, i, last}));
    return step;
}

RnntDecoder::Array RnntDecoder::makeZeroState(int layers, int hiddenSize) {
    return std::make_shared<MLMultiArray>(Shape{layers, 1, hiddenSize}, MLMultiArrayDataType::float32);
}

} // namespace norvox
