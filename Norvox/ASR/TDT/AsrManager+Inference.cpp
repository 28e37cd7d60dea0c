/*
 * Runs one pass from samples to timed tokens: the audio becomes a feature provider, the
 * preprocessor and, where present, a separate encoder predict from it, and the decoder then works
 * through the encoder output with the decoder and joint models. The length policy changes how much
 * audio is declared to the stages without changing their order. One bundle serves the whole pass,
 * and its vocabulary and punctuation ids are lent to the decoder by pointer. Lengths are counted
 * in samples until they are converted to encoder frames.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/ASR/TDT/ArrayFeature.hpp"
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/TdtDecoderV2.hpp"
#include "Norvox/ASR/TDT/TdtDecoderV3.hpp"
#include "Norvox/Foundation/MLArray/MLArrayCache.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace norvox {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using ProviderPointer = std::shared_ptr<const MLFeatureProvider>;

constexpr std::int64_t encoderFrameSamples = ASRConstants::samplesPerEncoderFrame;
// trimmedTail cuts this many samples off the end, but keeps at least minimumTrimmedLength.
constexpr std::int64_t trimmedTailSamples = 3200;
constexpr std::int64_t minimumTrimmedLength = 32000;

// A partial frame counts as a whole one: 3200 samples are 2.5 frames and give 3.
std::int64_t framesCovering(std::int64_t samples) {
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(samples) / encoderFrameSamples));
}

// Hands the "audio_signal" array back to the shared cache when the pass ends, however it ends.
class CachedArrayReturn {
public:
    explicit CachedArrayReturn(std::shared_ptr<MLMultiArray> array) : array_(std::move(array)) {}
    ~CachedArrayReturn() {
        // A null array, from a provider without that feature, is simply not returned.
        if (array_) sharedMLArrayCache().returnArray(std::move(array_));
    }
    // A copy would hand the same array back to the cache twice.
    CachedArrayReturn(const CachedArrayReturn&) = delete;
    CachedArrayReturn& operator=(const CachedArrayReturn&) = delete;

private:
    std::shared_ptr<MLMultiArray> array_;
};

std::string sortedNames(const MLFeatureProvider& provider) {
    auto names = provider.featureNames();
    // Sorting gives the error text the same order however the provider lists its names.
    std::sort(names.begin(), names.end());
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += names[i];
    }
    return text;
}

// The encoder's input: the preprocessor output itself when it has every declared input, else
// each input from it or, failing that, from the preprocessor's own input.
ProviderPointer prepareEncoderInput(const MLModel& encoder, const ProviderPointer& preprocessorOutput,
                                    const ProviderPointer& originalInput) {
    const auto& declared = encoder.modelDescription().inputDescriptions;
    const bool complete = std::all_of(declared.begin(), declared.end(), [&](const auto& input) {
        return preprocessorOutput->featureValue(input.name).has_value();
    });
    if (complete) return preprocessorOutput;
    MLDictionaryFeatureProvider::Dictionary dictionary;
    for (const auto& input : declared) {
        auto value = preprocessorOutput->featureValue(input.name);
        // The preprocessor's output wins when both providers have the name; its input is only the
        // fallback.
        if (!value) value = originalInput->featureValue(input.name);
        if (!value) {
            throw ASRError::processingFailed("Missing required encoder input: " + input.name +
                                             ". Available inputs: " + sortedNames(*preprocessorOutput) + ", " +
                                             "fallback inputs: " + sortedNames(*originalInput));
        }
        dictionary[input.name] = std::move(*value);
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(dictionary));
}

// The decoder settings of a bundle: its own blank id and encoder width, and for v2 and
// tdtCtc110m the v2 settings.
ASRConfig decoderConfig(const ASRConfig& config, AsrModelVersion version) {
    auto parameters = config.parameters();
    parameters.tdtConfig.blankId = blankId(version);
    parameters.encoderHiddenSize = encoderHiddenSize(version);
    const ASRConfig adjusted(parameters);
    // The TdtDecoderV2 object serves only to derive the adjusted settings. The decode itself is
    // run by TdtDecoderV3 in runInference.
    if (version == AsrModelVersion::v2 || version == AsrModelVersion::tdtCtc110m) return TdtDecoderV2(adjusted).config;
    return adjusted;
}

} // namespace

std::shared_ptr<const MLFeatureProvider>
AsrManager::preparePreprocessorInput(std::span<const float> samples, std::optional<std::int64_t> actualLength) const {
    const auto count = static_cast<std::int64_t>(samples.size());
    auto audio = sharedMLArrayCache().getArray({1, count}, MLMultiArrayDataType::float32);
    // The cache's arrays hold one packed row, so the samples go in as one block.
    if (count > 0) std::memcpy(audio->dataPointer(), samples.data(), samples.size() * sizeof(float));
    auto length = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
    // Without an actual length the whole array is declared as audio, including any zeros padded
    // onto its end.
    length->setValue(0, static_cast<double>(actualLength.value_or(count)));
    return std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider::Dictionary{
        {"audio_signal", MLFeatureValue(std::move(audio))}, {"audio_length", MLFeatureValue(std::move(length))}});
}

AsrManager::FrameAlignedAudio AsrManager::frameAlignedAudio(std::vector<float> samples, bool allowAlignment) {
    const auto count = static_cast<std::int64_t>(samples.size());
    const auto aligned = framesCovering(count) * encoderFrameSamples;
    // 2000 samples need 2 frames and are padded to 2560. The model window of 240000 is 187.5
    // frames, so anything above 239360 samples would round up to 240640, past the limit, and keeps
    // its own length.
    if (allowAlignment && count < aligned && aligned <= ASRConstants::maxModelSamples) {
        samples.resize(static_cast<std::size_t>(aligned), 0.0f);
        return {std::move(samples), aligned};
    }
    return {std::move(samples), count};
}

AsrManager::InferenceResult AsrManager::runInference(std::span<const float> samples,
                                                     const InferenceArguments& arguments,
                                                     InferenceLengthPolicy lengthPolicy,
                                                     TdtDecoderState& decoderState) const {
    // Fetched once, so that models, vocabulary and punctuation ids all come from the same bundle.
    const auto bundle = installed();
    const auto count = static_cast<std::int64_t>(samples.size());
    // May be smaller than count when the caller padded the window.
    auto length = arguments.originalLength.value_or(count);

    // Declared outside the branch because samples may be pointed at it and is read after the
    // branch ends.
    std::vector<float> trimmedWindow;
    std::optional<std::int64_t> trimmedLength;
    const bool trimmed = lengthPolicy.contains(InferenceLengthPolicy::trimmedTail());
    // The cut is rounded down to whole encoder frames: a length of 100000 gives 96800, which is
    // 75.6 frames, so 96000. Below a length of 35200 the minimum takes over and gives 32000,
    // exactly 25 frames.
    if (trimmed) {
        // Never more than the window holds: a short window is declared as it is, not as 2 s.
        const auto cut = std::min(std::max(length - trimmedTailSamples, minimumTrimmedLength) / encoderFrameSamples *
                                      encoderFrameSamples,
                                  count);
        if (cut < count) {
            // The tail is silenced in a copy, since the caller's samples are read-only; the window
            // keeps its size and only the declared length shrinks.
            trimmedWindow.assign(samples.begin(), samples.end());
            const auto end = std::min(length, count);
            // The length can lie below the cut: 20000 samples in a window of 240000 give a cut of
            // 32000 and an end of 20000, and filling that range would run backwards.
            if (cut < end) std::fill(trimmedWindow.begin() + cut, trimmedWindow.begin() + end, 0.0f);
            samples = trimmedWindow;
        }
        // Set even when nothing was silenced, so the frame count below follows the cut and not the
        // caller's actualAudioFrames.
        trimmedLength = cut;
        length = cut;
    }

    const auto preprocessorInput = preparePreprocessorInput(
        samples,
        lengthPolicy.contains(InferenceLengthPolicy::preprocessorFull()) ? std::nullopt : std::optional(length));
    // Has to last through both predictions, because the encoder may take inputs from the
    // preprocessor's own input.
    const CachedArrayReturn audioReturn(arrayFeature(*preprocessorInput, "audio_signal"));

    const auto& models = bundle->asrModels;
    if (!models || !models->preprocessor) throw ASRError::notInitialized();
    arguments.cancellation.throwIfCancelled();
    ProviderPointer encoderOutput = models->preprocessor->prediction(*preprocessorInput, predictionOptions());
    // Without a separate encoder the preprocessor's output must itself carry "encoder" and
    // "encoder_length", which are read below.
    if (models->encoder) {
        auto encoderInput = prepareEncoderInput(*models->encoder, encoderOutput, preprocessorInput);
        // Affects only what the encoder is told; the preprocessor has already run with its own
        // declared length.
        if (lengthPolicy.contains(InferenceLengthPolicy::encoderFull())) {
            encoderInput = declaringFullMelLength(encoderInput);
        }
        // Cancellation is tested before each model call, so a request made during the
        // preprocessor's prediction takes effect here.
        arguments.cancellation.throwIfCancelled();
        encoderOutput = models->encoder->prediction(*encoderInput, predictionOptions());
    }

    const auto encoder = arrayFeature(*encoderOutput, "encoder");
    if (!encoder) throw ASRError::processingFailed("Invalid encoder output");
    const auto encoderLength = arrayFeature(*encoderOutput, "encoder_length");
    if (!encoderLength || encoderLength->count() < 1) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    const double declaredFrames = encoderLength->value(0);
    // Clamping comes before the cast because converting a double outside the range of int64 is
    // undefined. NaN and infinity become 0, and a fraction is cut off.
    const auto encoderSequenceLength =
        std::isfinite(declaredFrames) ? static_cast<std::int64_t>(std::clamp(declaredFrames, -1e15, 1e15)) : 0;

    std::int64_t audioFrames = 0;
    if (trimmedLength) {
        audioFrames = framesCovering(*trimmedLength);
    } else {
        // A caller's frame count takes precedence over the one derived from the declared length.
        audioFrames = arguments.actualAudioFrames.value_or(framesCovering(length));
    }

    // Tested only now, so a bundle lacking one of these fails after the encoder has run.
    if (!models->decoder || !models->joint) throw ASRError::notInitialized();
    const auto version = models->version;
    // One decoder class serves every version; the differences lie in the settings passed to it.
    TdtDecoderV3 decoder(decoderConfig(config_, version));
    auto language = arguments.language;
    const TokenVocabulary* vocabulary = &bundle->vocabulary;
    // Outside the v3 family the decoder gets neither language nor vocabulary. A given hint is
    // logged and dropped, not treated as an error.
    if (!isV3Family(version)) {
        if (language) {
            logger_.debug(version == AsrModelVersion::tdtJa
                              ? "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                                "Latin/Cyrillic only; Japanese output is always kept."
                              : "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded "
                                "model is " +
                                    std::string(caseName(version)) + ".");
        }
        language.reset();
        vocabulary = nullptr;
    }
    TdtDecodeOptions options;
    options.contextFrameAdjustment = arguments.contextFrameAdjustment;
    options.isLastChunk = arguments.isLastChunk;
    options.globalFrameOffset = arguments.globalFrameOffset;
    options.language = language;
    options.vocabulary = vocabulary;
    // Borrowed from the bundle, like the vocabulary, so the bundle must stay alive until the
    // decode returns.
    options.punctuationTokenIds = &bundle->punctuationTokenIds;
    options.emitTokensAfterGlobalFrame = arguments.emitTokensAfterGlobalFrame;
    options.initialTimeIndexOverride = arguments.initialTimeIndexOverride;
    options.cancellation = arguments.cancellation;
    auto hypothesis = decoder.decodeWithTimings(encoder, encoderSequenceLength, audioFrames, *models->decoder,
                                                *models->joint, decoderState, options);
    // The length returned is the one the model declared, not audioFrames.
    return {std::move(hypothesis), encoderSequenceLength};
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(std::span<const float> samples,
                                                                      const InferenceArguments& arguments,
                                                                      TdtDecoderState& decoderState) const {
    // The length is worked out for the recovery step alone; arguments go on unchanged, so their
    // originalLength may still be empty.
    const auto length = arguments.originalLength.value_or(static_cast<std::int64_t>(samples.size()));
    return decodeWithRecovery(samples, length, arguments, decoderState);
}

} // namespace norvox
