/*
 * Turns encoder output frames into token ids. For each frame a loop runs decoder steps; a step
 * gives either the blank, which ends the frame, or a token that is recorded and fed back as input
 * to the next step. The hypothesis carries the decoder state and the last token from step to step
 * and from frame to frame, and an emission replaces all of it at once. The step runner also serves
 * a drain mode, which has its own error texts and, for the separate decoder and joint, default
 * prediction options. Methods ending in Locked work on shared models, buffers and output lists, so
 * their caller must hold mutex_.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Compat.hpp"
#include "Norvox/Streaming/FeatureArrays.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/core/Environment.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;

// Bounds the steps, and so the emitted tokens, of one frame. Without it a model that does not come
// to the blank would hold the loop on the same frame; at the bound the loop goes on to the next
// frame with the state reached so far.
constexpr int tokensPerFrame = 10;

// The texts of the outputs a step run lacks, per path; the drain has its own.
struct StepMessages {
    // Order matters here: both constants below are filled by position, so a member that is moved
    // must be moved in both of them.
    const char* b3b1;
    const char* b2;
    const char* b1;
    const char* decoder;
    const char* joint;
};
constexpr StepMessages frameMessages{"B3+B1 fused decoder_joint_noencproj failed",
                                     "Triple-fused decoder_joint_argmax failed", "Fused decoder_joint failed",
                                     "Decoder failed", "Joint failed"};
constexpr StepMessages drainMessages{"Drain B3+B1 failed", "Drain B2 failed", "Drain B1 failed", "Drain decoder failed",
                                     "Drain joint failed"};

// The multi-array outputs a run must give, or ASRError::processingFailed with `message`.
std::vector<std::shared_ptr<MLMultiArray>> required(const MLFeatureProvider& output,
                                                    std::initializer_list<const char*> names, const char* message) {
    // The result keeps the order of `names`, and callers index it by position: for "logits",
    // "h_out", "c_out", slot 0 holds the logits and slots 1 and 2 the new state.
    std::vector<std::shared_ptr<MLMultiArray>> arrays;
    for (const auto* name : names) {
        const auto value = output.featureValue(name);
        if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(message);
        arrays.push_back(value->multiArrayValue());
    }
    return arrays;
}

// Element 0 of "token_id" as a 32-bit token id.
std::int64_t tokenIdOf(const MLMultiArray& tokenId) {
    // An empty array is turned into NaN, so it fails the finite test below instead of being read
    // past its end.
    const auto value = tokenId.count() > 0 ? tokenId.value(0) : std::nan("");
    // Tested before the cast, because converting NaN or an out-of-range floating value to an
    // integer is undefined. 2147483647 still passes, 2147483648 throws.
    if (!std::isfinite(value) || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed("\"token_id\" holds no 32-bit token id");
    }
    return static_cast<std::int64_t>(value);
}

} // namespace

// Holds the lock for the whole run, so audio calls that share the output lists wait until all
// `frames` are decoded.
void StreamingNemotronMultilingualAsrManager::decodeFrames(const Array& encoded, const Array& encoderProj,
                                                           std::int64_t frames, Hypothesis& hypothesis,
                                                           std::vector<std::int64_t>& newTokens) {
    const std::lock_guard lock(mutex_);
    decodeFramesLocked(encoded, encoderProj, frames, hypothesis, newTokens);
}

// Picks the step variant from what is loaded, from the most fused model to the separate pair. With
// the argmax and the fused decoder_joint models both loaded, the result is b2 without a vocabulary
// bias and b1 with one.
StreamingNemotronMultilingualAsrManager::StepPath
StreamingNemotronMultilingualAsrManager::frameStepPath(bool hasProjectedStep) const {
    const auto& m = models_;
    const bool bare = m.decoder && m.joint;
    // The model alone is not enough: without a projected frame the step would have no
    // "encoder_proj" input, so the choice falls through to paths that take the plain encoder
    // frame.
    if (m.decoderJointNoEncProj && hasProjectedStep) return StepPath::b3b1;
    if (m.decoderJointArgmax) {
        // A bias needs logits, which the argmax model does not give.
        if (vocabularyBias_ && m.decoderJoint) return StepPath::b1;
        if (vocabularyBias_ && bare) return StepPath::bare;
        // Also reached with a bias when no loaded model gives logits: decoding goes on with the
        // token the argmax model picks instead of failing.
        return StepPath::b2;
    }
    if (m.decoderJoint) return StepPath::b1;
    if (bare) return StepPath::bare;
    throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
}

// Throws for the first pair whose flag is false. The entry "Frame decoding" with "the decoder
// state" gives the text "Frame decoding needs the decoder state".
void StreamingNemotronMultilingualAsrManager::requireArguments(
    std::string_view entry, std::initializer_list<std::pair<std::string_view, bool>> arguments) {
    for (const auto& [name, given] : arguments) {
        if (!given) throw ASRError::processingFailed(std::string(entry) + " needs " + std::string(name));
    }
}

void StreamingNemotronMultilingualAsrManager::decodeFramesLocked(const Array& encoded, const Array& encoderProj,
                                                                 std::int64_t frames, Hypothesis& hypothesis,
                                                                 std::vector<std::int64_t>& newTokens) {
    // Comes before the loop because `encoded` is dereferenced for each frame. `encoderProj` may be
    // null and is left out of the test, since just one of the paths uses it.
    requireArguments("Frame decoding",
                     {{"\"encoded\"", encoded != nullptr}, {"the decoder state", hypothesis.h && hypothesis.c}});
    for (std::int64_t t = 0; t < frames; ++t) {
        StepInputs inputs;
        inputs.hypothesis = &hypothesis;
        // The encoder input is prepared once per frame and shared by its steps; what changes
        // between those steps is the token and the decoder state.
        if (buffers_.encoderStepBuf) {
            fillEncoderStep(*buffers_.encoderStepBuf, *encoded, t);
            inputs.encoderStep = buffers_.encoderStepBuf;
        } else {
            inputs.encoderStep = extractEncoderStep(*encoded, t);
        }
        // Cut out just when a model can take it. A null encoderProjStep is what later tells
        // frameStepPath that b3b1 is not open.
        if (encoderProj && models_.decoderJointNoEncProj) {
            if (buffers_.encoderProjStepBuf) {
                fillEncoderProjStep(*buffers_.encoderProjStepBuf, *encoderProj, t);
                inputs.encoderProjStep = buffers_.encoderProjStepBuf;
            } else {
                inputs.encoderProjStep = extractEncoderProjStep(*encoderProj, t);
            }
        }
        // With the variable set, each step gets new token arrays instead of sharing stored buffers
        // that are overwritten in place.
        const bool freshInputs = platform::Environment::isSet("NORVOX_DISABLE_TOKEN_PREALLOC");
        for (int n = 0; n < tokensPerFrame; ++n) {
            if (freshInputs || !buffers_.tokenInputBuf) {
                inputs.token = FeatureArrays::int32Holding({1, 1}, hypothesis.token);
            } else {
                // Written again on each step, since the step before may have emitted and so
                // changed hypothesis.token.
                buffers_.tokenInputBuf->setValue(0, hypothesis.token);
                inputs.token = buffers_.tokenInputBuf;
            }
            // One token goes in per step, so the length stays 1. A stored buffer is not written
            // here and has to hold that value already.
            inputs.tokenLength =
                freshInputs || !buffers_.tokenLenBuf ? FeatureArrays::int32Holding({1}, 1) : buffers_.tokenLenBuf;
            const auto path = frameStepPath(inputs.encoderProjStep != nullptr);
            const auto step = runStep(path, inputs, false, models_.decoder);
            // The state returned with a blank is dropped, so the next frame starts from the state
            // after the last emitted token. If the steps give 5, 9 and then the blank, the frame
            // adds two tokens and keeps the state that came with 9.
            if (step.token == config_->blankIdx) break;
            emitLocked(step.token, t, step.h, step.c, hypothesis, newTokens);
        }
    }
}

// Runs one step and returns the token with the state that follows it. The hypothesis is just read,
// which leaves the caller free to discard the result on a blank. The inputs must suit `path`:
// encoderProjStep for b3b1, encoderStep for the others.
StreamingNemotronMultilingualAsrManager::StepResult
StreamingNemotronMultilingualAsrManager::runStep(StepPath path, const StepInputs& inputs, bool drain,
                                                 const Model& bareDecoder) {
    const auto& messages = drain ? drainMessages : frameMessages;
    // Must outlive the predictions below, because optionsOf returns a reference to it when no
    // options are stored.
    const platform::coreml::MLPredictionOptions fresh;
    const auto optionsOf = [&fresh](const Options& stored) -> const platform::coreml::MLPredictionOptions& {
        return stored ? *stored : fresh;
    };
    // These four inputs are common to all paths; a fused path adds its one encoder input before it
    // runs.
    MLDictionaryFeatureProvider::Dictionary features{
        {"token", MLFeatureValue(inputs.token)},
        {"token_length", MLFeatureValue(inputs.tokenLength)},
        {"h_in", MLFeatureValue(inputs.hypothesis->h)},
        {"c_in", MLFeatureValue(inputs.hypothesis->c)},
    };
    switch (path) {
    case StepPath::b3b1: {
        features.emplace("encoder_proj", MLFeatureValue(inputs.encoderProjStep));
        const auto output = compatPrediction(*models_.decoderJointNoEncProj, MLDictionaryFeatureProvider(features),
                                             optionsOf(options_.decoderJointNoEncProj));
        const auto arrays = required(*output, {"logits", "h_out", "c_out"}, messages.b3b1);
        return {selectTokenLocked(*arrays[0]), arrays[1], arrays[2]};
    }
    case StepPath::b2: {
        features.emplace("encoder", MLFeatureValue(inputs.encoderStep));
        const auto output = compatPrediction(*models_.decoderJointArgmax, MLDictionaryFeatureProvider(features),
                                             optionsOf(options_.decoderJointArgmax));
        const auto arrays = required(*output, {"token_id", "h_out", "c_out"}, messages.b2);
        // The model has already chosen the token, so selectTokenLocked has no part in this path.
        return {tokenIdOf(*arrays[0]), arrays[1], arrays[2]};
    }
    case StepPath::b1: {
        features.emplace("encoder", MLFeatureValue(inputs.encoderStep));
        const auto output = compatPrediction(*models_.decoderJoint, MLDictionaryFeatureProvider(features),
                                             optionsOf(options_.decoderJoint));
        const auto arrays = required(*output, {"logits", "h_out", "c_out"}, messages.b1);
        return {selectTokenLocked(*arrays[0]), arrays[1], arrays[2]};
    }
    case StepPath::bare: break;
    }
    // The drain runs the bare pair with default options; the per-frame loop with the stored ones.
    const auto decoded = compatPrediction(*bareDecoder, MLDictionaryFeatureProvider(features),
                                          drain ? fresh : optionsOf(options_.decoder));
    // The state comes from this first run and the logits from the joint run, so the arrays are
    // held until the return.
    const auto arrays = required(*decoded, {"decoder_out", "h_out", "c_out"}, messages.decoder);
    const auto decoderStep = sliceDecoderOutput(*arrays[0]);
    const auto joined = compatPrediction(*models_.joint,
                                         MLDictionaryFeatureProvider({{"encoder", MLFeatureValue(inputs.encoderStep)},
                                                                      {"decoder", MLFeatureValue(decoderStep)}}),
                                         drain ? fresh : optionsOf(options_.joint));
    const auto logits = required(*joined, {"logits"}, messages.joint);
    return {selectTokenLocked(*logits[0]), arrays[1], arrays[2]};
}

// Records the token in the caller's list, the accumulated ids and the timings, then moves the
// hypothesis on. Blanks must not be passed in, as nothing here filters them.
void StreamingNemotronMultilingualAsrManager::emitLocked(std::int64_t token, std::int64_t frame, const Array& h,
                                                         const Array& c, Hypothesis& hypothesis,
                                                         std::vector<std::int64_t>& newTokens) {
    newTokens.push_back(token);
    output_.accumulatedTokenIds.push_back(token);
    appendTokenTimingLocked(token, frame);
    // State and token are replaced together: the next step must see the state that belongs to this
    // very token.
    hypothesis = {h, c, static_cast<std::int32_t>(token)};
    // The first language tag wins; later ones are still recorded as tokens above but leave the
    // language alone until a reset clears it.
    if (config_->langTagTokenIds.contains(token) && tokenizer_ && !language_.firstDetectedLanguage) {
        if (const auto piece = tokenizerPiece(token, *tokenizer_)) {
            language_.firstDetectedLanguage = NemotronMultilingualTokenizer::stripAngleBrackets(*piece);
        }
    }
}

} // namespace norvox
