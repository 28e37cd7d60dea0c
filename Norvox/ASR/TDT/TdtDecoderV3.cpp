/*
 * Searches one window of encoder output greedily for tokens and their durations. decodeWithTimings
 * picks the start frame, limits the window to the smaller of its two lengths and hands over to a
 * DecodeRun, which primes the prediction network if no token is carried, walks the frames in
 * mainLoop, probes the end in tailPass on the last window and finally commits. For each step the
 * decoder output goes into decoderStep_ and one encoder frame into the buffer beside it, and the
 * joint model reads both through provider_. A recorded token is fed back to the prediction
 * network. Until commit, the caller's state is only read.
 */
#include "Norvox/ASR/TDT/TdtDecoderV3.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/ASR/TDT/ClampedProbability.hpp"
#include "Norvox/ASR/TDT/EncoderFrameView.hpp"
#include "Norvox/ASR/TDT/TdtDurationMapping.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryUtils.hpp"
#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"

#include <algorithm>
#include <limits>

namespace norvox {
namespace {

using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using platform::coreml::MLPredictionOptions;
using ArrayPointer = std::shared_ptr<MLMultiArray>;

// Start frame when a stream continues with neither carried jump nor adjustment: 2.0 s in.
constexpr std::int64_t continuationStartFrame = 25;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        // Overflow needs two operands of the same sign, so the sign of b alone tells which limit
        // was passed: max + 1 gives max, min - 1 gives min.
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// The result is created as float32 with the source's shape, whatever the source's type, in storage
// of its own, so predictions can write into it without touching the caller's array.
ArrayPointer deepCopy(const MLMultiArray& source) {
    auto array = std::make_shared<MLMultiArray>(source.shape(), MLMultiArrayDataType::float32);
    copyData(*array, source);
    return array;
}

// The prediction network's input over the token buffers and the state arrays of one decode.
class DecoderInputProvider : public MLFeatureProvider {
public:
    DecoderInputProvider(ArrayPointer targets, ArrayPointer targetLength, ArrayPointer hidden, ArrayPointer cell)
        : targets_(std::move(targets)), targetLength_(std::move(targetLength)), hidden_(std::move(hidden)),
          cell_(std::move(cell)) {}

    std::vector<std::string> featureNames() const override { return {"c_in", "h_in", "target_length", "targets"}; }
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
        if (name == "targets") return MLFeatureValue(targets_);
        if (name == "target_length") return MLFeatureValue(targetLength_);
        if (name == "h_in") return MLFeatureValue(hidden_);
        if (name == "c_in") return MLFeatureValue(cell_);
        return std::nullopt;
    }

private:
    ArrayPointer targets_;
    ArrayPointer targetLength_;
    ArrayPointer hidden_;
    ArrayPointer cell_;
};

TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    return hypothesis;
}

// An override wins outright and is not clamped. Without a carried jump the adjustment alone is the
// start. Otherwise the two are added: jump 3 and adjustment -5 give max(0, -2) = 0. A window that
// stopped early leaves a negative jump, which the same clamp turns into 0 unless the adjustment
// lifts it.
std::int64_t startFrame(const TdtDecoderState& state, const TdtDecodeOptions& options) {
    if (options.initialTimeIndexOverride) return *options.initialTimeIndexOverride;
    if (!state.timeJump) return options.contextFrameAdjustment;
    if (*state.timeJump == 0 && options.contextFrameAdjustment == 0) return continuationStartFrame;
    return std::max<std::int64_t>(0, saturatingAdd(*state.timeJump, options.contextFrameAdjustment));
}

// One call of decodeWithTimings: the buffers allocated once for the call and the search state.
// The decoder runs on private copies of the state arrays, which replace the caller's only when
// the call ends well.
class DecodeRun {
public:
    DecodeRun(const ASRConfig& config, TdtModelInference& inference, const EncoderFrameView& frames,
              std::int64_t effectiveLength, const MLModel& decoderModel, const MLModel& jointModel,
              TdtDecoderState& state, const TdtDecodeOptions& options)
        : tdt_(config.tdtConfig()), inference_(inference), frames_(frames), effLen_(effectiveLength),
          lastFrame_(effectiveLength - 1), decoderModel_(decoderModel), jointModel_(jointModel), state_(state),
          options_(options), cachedOutput_(state.predictorOutput), lastLabel_(state.lastToken) {
        const auto hiddenSize = config.encoderHiddenSize();
        targets_ = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1}, MLMultiArrayDataType::int32);
        targetLength_ = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
        // The network is fed one token per prediction, so the length stays 1 for the whole run and
        // only targets_ is rewritten.
        targetLength_->setValue(0, 1);
        auto encoderStep = ANEMemoryUtils::createAlignedArray({1, hiddenSize, 1}, MLMultiArrayDataType::float32, true);
        decoderStep_ = ANEMemoryUtils::createAlignedArray({1, ASRConstants::decoderHiddenSize, 1},
                                                          MLMultiArrayDataType::float32, true);
        // A raw pointer into encoderStep, which is local to this constructor: the provider built
        // two lines below must keep the array alive for as long as frames are written through it.
        encoderDestination_ = static_cast<float*>(encoderStep->dataPointer());
        encoderDestinationStride_ = encoderStep->strides()[1];
        // decoderStep_ is shared with the provider, so prepareDecoderStep changes the joint's
        // input just by writing into the array; replacing the pointer would leave the joint on the
        // old one.
        provider_.emplace(encoderStep, decoderStep_);
        const auto scalar = [](MLMultiArrayDataType type) {
            return std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1, 1}, type);
        };
        backings_ = {scalar(MLMultiArrayDataType::int32), scalar(MLMultiArrayDataType::float32),
                     scalar(MLMultiArrayDataType::int32)};

        hypothesis_.decState = state;
        // The arrays are replaced by copies before they become output backings. Otherwise a
        // prediction would write into the caller's state, and a failed decode could not leave it
        // as it was.
        hypothesis_.decState->hiddenState = deepCopy(*state.hiddenState);
        hypothesis_.decState->cellState = deepCopy(*state.cellState);
        decoderOptions_.setOutputBackings(
            {{"h_out", hypothesis_.decState->hiddenState}, {"c_out", hypothesis_.decState->cellState}});
        // The arrays just registered for h_out and c_out are also h_in and c_in, so a state
        // written into the backings is the next prediction's input with no copy in between.
        decoderInput_.emplace(targets_, targetLength_, hypothesis_.decState->hiddenState,
                              hypothesis_.decState->cellState);
    }

    // Good for one call only, since the hypothesis is moved out at the end. commit comes after
    // everything that runs a model or checks for cancellation, so an exception from those steps
    // skips it. The two limits are tested before tailPass because its loop checks them only after
    // a full step.
    TdtHypothesis run(std::int64_t start) {
        reserveTokenLists(start);
        t_ = start;
        jointFrame_ = std::min(lastFrame_, t_);
        if (!state_.lastToken) prime();
        mainLoop();
        if (options_.isLastChunk && tdt_.maxSymbolsPerStep >= 1 && tdt_.consecutiveBlankLimit >= 1) tailPass();
        commit();
        return std::move(hypothesis_);
    }

private:
    // A joint result ready for the search: the label after the filters, the score clamped, and the
    // duration in frames rather than as a bin index.
    struct Decision {
        int label;
        float score;
        int duration;
    };

    int blank() const { return tdt_.blankId; }

    // Room for every token the window can record, so the lists never grow during the loop.
    void reserveTokenLists(std::int64_t start) {
        const auto mainLoop =
            std::min<std::int64_t>(std::max<std::int64_t>(0, effLen_ - start) * std::max(1, tdt_.maxSymbolsPerStep),
                                   std::max(0, tdt_.maxTokensPerChunk));
        // The main loop is bounded by symbols per frame and by the chunk limit, and the tail pass
        // adds at most maxSymbolsPerStep. With 100 frames, 10 symbols and a chunk limit of 150
        // that is min(1000, 150) + 10 = 160.
        const auto capacity = static_cast<std::size_t>(mainLoop + std::max(0, tdt_.maxSymbolsPerStep));
        hypothesis_.ySequence.reserve(capacity);
        hypothesis_.timestamps.reserve(capacity);
        hypothesis_.tokenDurations.reserve(capacity);
        hypothesis_.tokenConfidences.reserve(capacity);
    }
    bool wantsTopK() const { return options_.language.has_value(); }

    void checkCancelled() const { options_.cancellation.throwIfCancelled(); }

    // Advances the prediction network with `token`; gives its "decoder" output.
    ArrayPointer runDecoder(int token) {
        targets_->setValue(0, token);
        const auto output = decoderModel_.prediction(*decoderInput_, decoderOptions_);
        // The state takes over this prediction's outputs before the "decoder" output is checked;
        // if the check throws, only the private state has changed.
        hypothesis_.decState->update(*output);
        const auto decoder = output->featureValue("decoder");
        if (!decoder || !decoder->multiArrayValue()) throw ASRError::processingFailed("Invalid decoder output");
        return decoder->multiArrayValue();
    }

    // Runs only for a state without a last token. A cached output makes it needless; otherwise the
    // network starts from zeroed state on the blank token.
    void prime() {
        if (cachedOutput_) return;
        resetData(*hypothesis_.decState->hiddenState, 0);
        resetData(*hypothesis_.decState->cellState, 0);
        cachedOutput_ = runDecoder(blank());
        // The priming output serves this call through cachedOutput_ but is kept out of the state.
        // If no token is found, the next window has neither token nor output and primes again from
        // zero.
        hypothesis_.decState->predictorOutput = nullptr;
    }

    // The decoder output for a step: the cached one, else a run on `token` used for this step only.
    void prepareDecoderStep(int token) {
        // A run made here is not cached. It happens when the carried state has a last token but no
        // output, as commit leaves it after punctuation; the first recorded token then fills the
        // cache.
        const auto output = cachedOutput_ ? cachedOutput_ : runDecoder(token);
        TdtModelInference::normalizeDecoderProjection(*output, decoderStep_);
    }

    Decision evaluateJoint(std::int64_t frame, bool applyFilters) {
        auto decision = inference_.runJointPrepared(frames_, frame, jointModel_, encoderDestination_,
                                                    encoderDestinationStride_, *provider_, backings_, wantsTopK());
        int label = decision.token;
        float score = clampedProbability(decision.probability);
        // The script filter runs first and may change the label, so the blocklist judges its
        // result. Blank is left alone. The tail pass turns both filters off, though the joint is
        // still asked for top-K when a language is set.
        if (applyFilters && options_.language && label != blank()) {
            TdtDecoderV3::tokenLanguageFilter(label, score, decision.topKIds, decision.topKLogits, options_.language,
                                              options_.vocabulary, blank());
            if (*options_.language == Language::french && decision.topKIds && decision.topKLogits &&
                options_.vocabulary) {
                TdtDecoderV3::applyEnglishBlocklist(label, score, *decision.topKIds, *decision.topKLogits,
                                                    *options_.vocabulary, blank());
            }
        }
        return {label, score, TdtDurationMapping::mapDurationBin(decision.durationBin, tdt_.durationBins)};
    }

    // A blank moves at least one frame, so runs of blanks cannot stall: durations 0 and 1 both
    // give 1, and 4 gives 4. A token may keep duration 0, which allows several tokens on one
    // frame.
    std::int64_t advanceFor(const Decision& decision) const {
        if (decision.label != blank()) return decision.duration;
        return decision.duration >= 2 ? decision.duration : 1;
    }

    void record(int label, float score, std::int64_t frame, std::int64_t duration) {
        // With offset 100, frame 7 becomes global frame 107; if the threshold is 110, the token
        // goes to the suppressed lists and adds nothing to the score.
        const auto global = saturatingAdd(options_.globalFrameOffset, frame);
        if (!options_.emitTokensAfterGlobalFrame || global >= *options_.emitTokensAfterGlobalFrame) {
            hypothesis_.ySequence.push_back(label);
            hypothesis_.timestamps.push_back(global);
            hypothesis_.tokenConfidences.push_back(score);
            hypothesis_.tokenDurations.push_back(duration);
            hypothesis_.score += score;
        } else {
            hypothesis_.suppressedTokens.push_back(label);
            hypothesis_.suppressedTimestamps.push_back(global);
        }
        hypothesis_.lastToken = label;
        // Suppressed tokens advance the prediction network as well, because later decisions depend
        // on the whole token history, not just on the emitted part.
        cachedOutput_ = runDecoder(label);
    }

    void mainLoop() {
        while (t_ < effLen_) {
            checkCancelled();
            prepareDecoderStep(lastLabel_.value_or(blank()));
            auto decision = evaluateJoint(jointFrame_, true);
            // A second token on the same frame may not claim duration 0 again. If frame 10 gave a
            // token with duration 0, the next one there gets 1 and the search goes on to frame 11.
            if (decision.label != blank() && decision.duration == 0 && t_ == lastEmitFrame_ && symbolsAtFrame_ > 0) {
                decision.duration = 1;
            }
            auto advance = advanceFor(decision);
            auto next = t_ + advance;
            jointFrame_ = std::min(lastFrame_, next);
            bool active = next < effLen_;
            // Blank frames are skipped with the joint alone: the decoder step stays as it is.
            while (decision.label == blank() && active) {
                checkCancelled();
                // jointFrame_ was already set from next, and active means next is below effLen_,
                // so the evaluation below reads the very frame t_ moves to here.
                t_ = next;
                decision = evaluateJoint(jointFrame_, true);
                advance = advanceFor(decision);
                next = t_ + advance;
                jointFrame_ = std::min(lastFrame_, next);
                active = next < effLen_;
            }
            // Reaching the end takes precedence over the label: a decision that carries next to
            // effLen_ or beyond ends the loop without being recorded, and the overshoot stays in
            // t_ for commit.
            if (!active || decision.label == blank()) {
                t_ = next;
                continue;
            }
            // Suppressed tokens count too. With a limit of 3, the fourth token is not recorded but
            // still moves t_. This also bounds the loop when a token leaves t_ on the last frame.
            if (++decided_ > tdt_.maxTokensPerChunk) {
                t_ = next;
                break;
            }
            record(decision.label, decision.score, t_, advance);
            lastLabel_ = decision.label;
            // The count is raised only when t_ is still on the last emitting frame. If that
            // reaches the limit, the second condition fails and the last branch runs.
            if (t_ == lastEmitFrame_ && ++symbolsAtFrame_ < tdt_.maxSymbolsPerStep) {
                t_ = next;
            } else if (t_ != lastEmitFrame_ && tdt_.maxSymbolsPerStep > 1) {
                symbolsAtFrame_ = 1;
                lastEmitFrame_ = t_;
                t_ = next;
            } else {
                symbolsAtFrame_ = 0;
                lastEmitFrame_ = -1;
                // The frame's symbol limit is used up, so the search moves one frame further than
                // the duration asks, but not past lastFrame_. jointFrame_ was computed from next
                // and must follow.
                t_ = std::min(lastFrame_, next + 1);
                jointFrame_ = t_;
            }
        }
    }

    void tailPass() {
        auto tail = t_;
        int blanks = 0;
        int tailLabel = lastLabel_.value_or(blank());
        const auto last = frames_.count() - 1;
        for (int step = 1, s = 0;; ++step, ++s) {
            checkCancelled();
            prepareDecoderStep(tailLabel);
            // Rotates through the tail position, the last valid frame and the one before it, each
            // kept within the encoder output. With 188 frames, effLen_ 150 and tail 152, the first
            // three steps read frames 152, 149 and 148. The inner max covers a window of one valid
            // frame.
            const std::int64_t candidates[] = {std::min(last, tail), std::min(last, lastFrame_),
                                               std::min(last, std::max<std::int64_t>(0, effLen_ - 2))};
            const auto decision = evaluateJoint(candidates[s % 3], false);
            if (decision.label == blank()) {
                ++blanks;
            } else {
                // The token is stamped with the tail position capped at lastFrame_, not with the
                // candidate frame that was read.
                record(decision.label, decision.score, std::min(lastFrame_, tail), decision.duration);
                lastLabel_ = decision.label;
                tailLabel = decision.label;
                blanks = 0;
            }
            tail = std::min(effLen_, tail + std::max(1, decision.duration));
            if (step >= tdt_.maxSymbolsPerStep || blanks >= tdt_.consecutiveBlankLimit) break;
        }
    }

    // Afterwards the caller's state and the returned hypothesis share the same arrays; the next
    // decode copies them before writing.
    void commit() {
        const auto& decoded = *hypothesis_.decState;
        state_.hiddenState = decoded.hiddenState;
        state_.cellState = decoded.cellState;
        state_.predictorOutput = decoded.predictorOutput;
        state_.lastToken = lastLabel_;
        const auto& punctuation =
            options_.punctuationTokenIds ? *options_.punctuationTokenIds : ASRConstants::defaultPunctuationTokenIds();
        // Without a cached output, the next window runs the network on the punctuation token again
        // instead of reusing this result.
        if (state_.lastToken && punctuation.contains(*state_.lastToken)) state_.predictorOutput = nullptr;
        // Frames already covered in the next window: t_ 153 with effLen_ 150 carries 3. Stopping
        // at the token limit can make it negative.
        state_.timeJump = options_.isLastChunk ? std::nullopt : std::optional(t_ - effLen_);
    }

    const TdtConfig& tdt_;
    TdtModelInference& inference_;
    const EncoderFrameView& frames_;
    const std::int64_t effLen_;
    const std::int64_t lastFrame_;
    const MLModel& decoderModel_;
    const MLModel& jointModel_;
    TdtDecoderState& state_;
    const TdtDecodeOptions& options_;

    ArrayPointer targets_;
    ArrayPointer targetLength_;
    ArrayPointer decoderStep_;
    float* encoderDestination_ = nullptr;
    std::int64_t encoderDestinationStride_ = 1;
    // Optional because it is built in the constructor body, once its arrays exist.
    std::optional<ReusableJointInputProvider> provider_;
    std::optional<DecoderInputProvider> decoderInput_;
    TdtModelInference::JointBackings backings_;
    MLPredictionOptions decoderOptions_;

    TdtHypothesis hypothesis_;
    ArrayPointer cachedOutput_; // the state's cached decoder output during the call
    std::optional<int> lastLabel_;
    // May pass effLen_, while jointFrame_ is capped at lastFrame_.
    std::int64_t t_ = 0;
    std::int64_t jointFrame_ = 0;
    int decided_ = 0;
    int symbolsAtFrame_ = 0;
    // -1 means that no frame is collecting tokens; symbolsAtFrame_ belongs to this frame.
    std::int64_t lastEmitFrame_ = -1;
};

} // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger_("TDT"), config_(std::move(config)) {}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<const MLMultiArray>& encoderOutput,
                                              std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                              const MLModel& decoderModel, const MLModel& jointModel,
                                              TdtDecoderState& decoderState, const TdtDecodeOptions& options) {
    if (encoderSequenceLength < 2) return emptyHypothesis(decoderState);
    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize());
    const auto start = startFrame(decoderState, options);
    const auto effectiveLength = std::min(actualAudioFrames, encoderSequenceLength);
    // From here on start is below effLen_, so the main loop runs at least once. Both early returns
    // leave the caller's state untouched, carried jump included.
    if (start >= effectiveLength) return emptyHypothesis(decoderState);
    DecodeRun run(config_, modelInference_, frames, effectiveLength, decoderModel, jointModel, decoderState, options);
    return run.run(start);
}

} // namespace norvox
