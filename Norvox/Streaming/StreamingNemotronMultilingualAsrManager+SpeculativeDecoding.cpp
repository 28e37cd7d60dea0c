/*
 * Decodes encoder frames in windows of K by betting that most are blank. One decoder run is paired
 * with K projected frames in a single batched joint run, and the first non-blank row is emitted.
 * drainFrame then looks for further tokens on that frame, and the window restarts on the next one.
 * The Hypothesis carries the last token and the decoder state between runs, while input buffers
 * and models belong to the manager, so the work runs under its mutex.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Compat.hpp"
#include "Norvox/Streaming/FeatureArrays.hpp"
#include "Norvox/Streaming/FloatArrayView.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include <algorithm>

namespace norvox {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The error text for a wrong channel count spells out 640 separately, so both must change
// together.
constexpr std::int64_t projectionWidth = 640;
constexpr int drainRunsPerFrame = 9; // the speculative token plus nine make the cap of ten

std::shared_ptr<MLMultiArray> arrayOutput(const platform::coreml::MLFeatureProvider& output, const char* name,
                                          const char* message) {
    // An output that is absent and one that is not an array are treated alike, so callers can
    // dereference the result without a check.
    const auto value = output.featureValue(name);
    if (!value || !value->multiArrayValue()) throw ASRError::processingFailed(message);
    return value->multiArrayValue();
}

// Refuses a frame source that holds fewer than `frames` frames along `axis`.
void requireFrames(const FloatArrayView& view, std::size_t axis, std::int64_t frames) {
    if (view.dimension(axis) < frames) {
        throw ASRError::processingFailed("\"" + view.name() + "\" holds " + std::to_string(view.dimension(axis)) +
                                         " frames, fewer than the " + std::to_string(frames) + " to decode");
    }
}

} // namespace

// Entry point for callers that do not hold mutex_. Code already holding it must call
// speculativeLocked, which takes no lock itself.
void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecodeV2(
    const Array& encoded, const Array& encoderProj, std::int64_t numEncoderFrames, const Model& decoder,
    const Model& jointBatched, Hypothesis& hypothesis, std::vector<std::int64_t>& newTokens) {
    const std::lock_guard lock(mutex_);
    speculativeLocked(encoded, encoderProj, numEncoderFrames, decoder, jointBatched, hypothesis, newTokens);
}

void StreamingNemotronMultilingualAsrManager::speculativeLocked(const Array& encoded, const Array& encoderProj,
                                                                std::int64_t numEncoderFrames, const Model& decoder,
                                                                const Model& jointBatched, Hypothesis& hypothesis,
                                                                std::vector<std::int64_t>& newTokens) {
    // These pointers are dereferenced below, so null ones are refused first.
    requireArguments("Speculative decoding", {{"\"encoded\"", encoded != nullptr},
                                              {"\"encoder_proj\"", encoderProj != nullptr},
                                              {"a decoder", decoder != nullptr},
                                              {"a batched joint", jointBatched != nullptr},
                                              {"the decoder state", hypothesis.h && hypothesis.c}});
    const auto k = models_.jointNoEncProjBatchedK;
    auto& batch = buffers_.encProjBatchReusable;
    // The batch is kept across calls and rebuilt only when K differs from its second dimension.
    if (!batch || batch->shape()[1] != k) {
        batch =
            std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, k, projectionWidth}, MLMultiArrayDataType::float32);
    }
    // Everything the windows read is checked before the first run.
    const FloatArrayView projected(*encoderProj, "encoder_proj", 3);
    if (projected.dimension(2) != projectionWidth) {
        throw ASRError::processingFailed("\"encoder_proj\" has " + std::to_string(projected.dimension(2)) +
                                         " channels, expected 640");
    }
    // The two arrays keep time on different axes: axis 1 in encoder_proj and axis 2 in encoded.
    requireFrames(projected, 1, numEncoderFrames);
    requireFrames(FloatArrayView(*encoded, "encoded", 3), 2, numEncoderFrames);
    const auto* declared = jointBatched->modelDescription().outputDescription("logits");
    if (declared && declared->multiArrayConstraint && declared->multiArrayConstraint->shape.size() != 4) {
        throw ASRError::processingFailed("\"logits\" of joint_noencproj_batched is not of rank 4");
    }
    // Placed after the checks, so bad inputs are reported even when there are no frames to decode.
    if (numEncoderFrames < 1) return;

    const platform::coreml::MLPredictionOptions fresh;
    // Taken only after the batch may have been replaced, and valid for the whole loop because the
    // batch is not reallocated in it.
    auto* rows = static_cast<float*>(batch->dataPointer());
    // With k = 4 and 10 frames, an all-blank first window moves t from 0 to 4. A hit in row 1 of
    // the next window is frame 5; it is drained and t becomes 6. The last window then covers
    // frames 6 to 9.
    for (std::int64_t t = 0; t < numEncoderFrames;) {
        // The final window may be short: with k = 4, 10 frames and t = 8, only 2 rows are valid.
        const auto valid = std::min(k, numEncoderFrames - t);
        if (buffers_.tokenInputBuf) buffers_.tokenInputBuf->setValue(0, hypothesis.token);
        const auto token =
            buffers_.tokenInputBuf ? buffers_.tokenInputBuf : FeatureArrays::int32Holding({1, 1}, hypothesis.token);
        const auto length = buffers_.tokenLenBuf ? buffers_.tokenLenBuf : FeatureArrays::int32Holding({1}, 1);
        // One run serves the whole window, because a blank changes neither the last token nor the
        // decoder state. The new state stays pending and is passed on only if a token is emitted.
        const auto decoded = compatPrediction(*decoder,
                                              MLDictionaryFeatureProvider({{"token", MLFeatureValue(token)},
                                                                           {"token_length", MLFeatureValue(length)},
                                                                           {"h_in", MLFeatureValue(hypothesis.h)},
                                                                           {"c_in", MLFeatureValue(hypothesis.c)}}),
                                              options_.decoder ? *options_.decoder : fresh);
        const auto decoderOut = arrayOutput(*decoded, "decoder_out", "Speculative decoder failed");
        const auto pendingH = arrayOutput(*decoded, "h_out", "Speculative decoder failed");
        const auto pendingC = arrayOutput(*decoded, "c_out", "Speculative decoder failed");
        const auto decoderStep = sliceDecoderOutput(*decoderOut);

        // The batch is reused, so a short window would otherwise still carry rows from an earlier
        // one. Row r starts at r * 640, for instance row 2 at 1280.
        std::fill(rows, rows + k * projectionWidth, 0.0f);
        for (std::int64_t r = 0; r < valid; ++r) {
            for (std::int64_t i = 0; i < projectionWidth; ++i)
                rows[r * projectionWidth + i] = projected.at(t + r, i);
        }
        const auto joined = compatPrediction(*jointBatched,
                                             MLDictionaryFeatureProvider({{"encoder_proj", MLFeatureValue(batch)},
                                                                          {"decoder", MLFeatureValue(decoderStep)}}),
                                             options_.jointNoEncProjBatched ? *options_.jointNoEncProjBatched : fresh);
        const auto logitsArray = arrayOutput(*joined, "logits", "Speculative joint_noencproj_batched failed");
        const FloatArrayView logits(*logitsArray, "logits", 4);
        // Only the valid rows are read, so a joint output with fewer than K rows is accepted as
        // long as it covers them.
        if (logits.dimension(1) < valid) {
            throw ASRError::processingFailed("\"logits\" of joint_noencproj_batched holds fewer rows than the window");
        }
        const auto classes = logits.dimension(3);
        ++counters_.specWindowsTotal;
        std::optional<std::pair<std::int64_t, std::int64_t>> hit; // row, token
        // Stops at the first non-blank row. Later rows were scored with the decoder output from
        // before that token, so they are discarded and their frames scored again in the next
        // window.
        for (std::int64_t r = 0; r < valid && !hit; ++r) {
            // With no classes there is nothing to choose from, so the row counts as blank.
            const auto y = classes == 0 ? config_->blankIdx
                                        : chooseToken([&](std::int64_t v) { return logits.at(r, 0, v); }, classes);
            if (y != config_->blankIdx) hit = {{r, y}};
        }
        if (!hit) {
            ++counters_.specWindowsAllBlank;
            // The pending state is dropped here, and the next window runs the decoder from the
            // same hypothesis.
            t += valid;
            continue;
        }
        ++counters_.specWindowsHitNonBlank;
        const auto frame = t + hit->first;
        // Must precede the drain, which continues from the token and state of this emission.
        emitLocked(hit->second, frame, pendingH, pendingC, hypothesis, newTokens);
        drainFrame(*encoded, encoderProj, frame, decoder, hypothesis, newTokens);
        t = frame + 1;
    }
}

// Collects further tokens on a frame that has already produced one, running single steps until a
// blank or the cap. The encoder inputs are prepared once, since the frame stays fixed while the
// token and state change.
void StreamingNemotronMultilingualAsrManager::drainFrame(const MLMultiArray& encoded, const Array& encoderProj,
                                                         std::int64_t frame, const Model& decoder,
                                                         Hypothesis& hypothesis, std::vector<std::int64_t>& newTokens) {
    StepInputs inputs;
    inputs.hypothesis = &hypothesis;
    if (buffers_.encoderStepBuf) {
        fillEncoderStep(*buffers_.encoderStepBuf, encoded, frame);
        inputs.encoderStep = buffers_.encoderStepBuf;
    } else {
        inputs.encoderStep = extractEncoderStep(encoded, frame);
    }
    // The projected frame is needed only by the b3b1 path, so other paths skip the copy.
    if (models_.decoderJointNoEncProj) {
        if (buffers_.encoderProjStepBuf) {
            fillEncoderProjStep(*buffers_.encoderProjStepBuf, *encoderProj, frame);
            inputs.encoderProjStep = buffers_.encoderProjStepBuf;
        } else {
            inputs.encoderProjStep = extractEncoderProjStep(*encoderProj, frame);
        }
    }
    for (int count = 0; count < drainRunsPerFrame; ++count) {
        // Refreshed on each run, because the token emitted by the previous run is the input of the
        // next.
        if (buffers_.tokenInputBuf) buffers_.tokenInputBuf->setValue(0, hypothesis.token);
        inputs.token =
            buffers_.tokenInputBuf ? buffers_.tokenInputBuf : FeatureArrays::int32Holding({1, 1}, hypothesis.token);
        inputs.tokenLength = buffers_.tokenLenBuf ? buffers_.tokenLenBuf : FeatureArrays::int32Holding({1}, 1);
        StepPath path = StepPath::bare;
        if (models_.decoderJointNoEncProj) {
            path = StepPath::b3b1;
        } else if (models_.decoderJointArgmax && !prefersLogitsLocked()) {
            path = StepPath::b2;
        } else if (models_.decoderJoint) {
            path = StepPath::b1;
        } else if (!models_.joint) {
            throw ASRError::processingFailed("Drain needs the joint model, which is not loaded");
        }
        const auto step = runStep(path, inputs, true, decoder);
        // A blank ends the frame without emitting, so the state returned by this step is not
        // handed on. After nine non-blank runs the loop ends by itself and the caller moves to the
        // next frame.
        if (step.token == config_->blankIdx) return;
        emitLocked(step.token, frame, step.h, step.c, hypothesis, newTokens);
    }
}

} // namespace norvox
