/*
 * Turns token ids and a prompt recording into speech by running three models in a row. The
 * encoder's token rows are spread over F frames, the decoder moves noise over those frames step by
 * step towards mel values, and the vocoder renders the D frames behind the prompt's P. Sizes are
 * settled first, because P, T, F, D and the bucket B fix how much of each fixed-length array is
 * filled, masked and read back. The helpers above the class methods turn exceptions from
 * allocation and prediction, and outputs of the wrong form, into LuxTtsError::inferenceFailed with
 * the stage's name.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsSynthesizer.hpp"

#include "Norvox/Foundation/MLArray/SplitMix64.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsCharacters.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsConstants.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsMelExtractor.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsSolver.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>

namespace norvox {
namespace {

namespace constants = LuxTtsConstants;
using platform::coreml::describeShape;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Seed 0 would start the generator at its fixed point of the published examples; LuxTTS uses this instead.
constexpr std::uint64_t zeroSeedReplacement = 0xDEADBEEFCAFEBABEULL;
constexpr std::int64_t featDim = constants::featDim;

std::string decimal(double value) { return platform::decimalText(value, 0); }

// Rethrows an allocation failure under the stage "allocation", so synthesize needs no handler of
// its own.
std::shared_ptr<MLMultiArray> makeArray(MLMultiArray::Shape shape, MLMultiArrayDataType type) {
    try {
        return std::make_shared<MLMultiArray>(std::move(shape), type);
    } catch (const std::exception& error) {
        throw LuxTtsError::inferenceFailed("allocation", error.what());
    }
}

// Building the input dictionary happens inside the try as well, so a rejected input is reported
// under the same stage as a failed prediction.
std::shared_ptr<const platform::coreml::MLFeatureProvider> predict(const std::string& stage, const MLModel& model,
                                                                   MLDictionaryFeatureProvider::Dictionary inputs) {
    try {
        return model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw LuxTtsError::inferenceFailed(stage, error.what());
    }
}

// An absent output and one that holds no array count as the same failure, reported with the text
// in `missing`.
std::shared_ptr<MLMultiArray> outputArray(const platform::coreml::MLFeatureProvider& outputs, const std::string& name,
                                          const std::string& stage, const std::string& missing) {
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue()) throw LuxTtsError::inferenceFailed(stage, missing);
    return value->multiArrayValue();
}

// Returns the error instead of throwing it, so that the throw stays visible at the call. Shape,
// strides and type are spelled out because they are what copyRows tests.
LuxTtsError layoutError(const MLMultiArray& array, std::int64_t rowCount, std::int64_t rowLength,
                        const std::string& stage) {
    return LuxTtsError::inferenceFailed(stage, "unexpected output layout: shape " + describeShape(array.shape()) +
                                                   " strides " + describeShape(array.strides()) + " dtype " +
                                                   std::to_string(platform::coreml::rawValue(array.dataType())) +
                                                   " for " + std::to_string(rowCount) + "\u00D7" +
                                                   std::to_string(rowLength) + " read");
}

// Rows 0 ... rowCount - 1 of a float32 output (stride 1 along its last dimension) into `into`.
void copyRows(const MLMultiArray& from, std::vector<float>& into, std::int64_t rowCount, std::int64_t rowLength,
              const std::string& stage) {
    const auto& shape = from.shape();
    const auto& strides = from.strides();
    // Only the last two dimensions are walked. Any dimensions before them are read at index 0,
    // which suits outputs with a leading batch size of 1.
    const auto rank = shape.size();
    // The rank test stands before the stride and shape tests because rank - 1 and rank - 2 would
    // wrap around for a smaller rank. Larger dimensions than asked for pass, since the outputs
    // have a fixed length and just their first rows are wanted.
    if (from.dataType() != MLMultiArrayDataType::float32 || rank < 2 || strides[rank - 1] != 1 ||
        shape[rank - 1] < rowLength || shape[rank - 2] < rowCount || strides[rank - 2] < 0) {
        throw layoutError(from, rowCount, rowLength, stage);
    }
    const auto* base = static_cast<const float*>(from.dataPointer());
    into.resize(static_cast<std::size_t>(rowCount * rowLength));
    for (std::int64_t row = 0; row < rowCount; ++row) {
        // Rows may be padded in the source but are packed in `into`. With rowLength 100 and a row
        // stride of 112, row 2 is read from float 224 and written at 200.
        std::copy_n(base + row * strides[rank - 2], rowLength, into.begin() + row * rowLength);
    }
}

} // namespace

LuxTtsSynthesizer::LuxTtsSynthesizer(AppLogger logger, std::shared_ptr<LuxTtsModelStore> store)
    : logger_(std::move(logger)), store_(std::move(store)) {}

// Value i uses draws 2i and 2i + 1 of the generator, so for one seed a longer result begins with
// the values of a shorter one.
std::vector<float> LuxTtsSynthesizer::noise(std::uint64_t seed, std::size_t count) {
    SplitMix64 generator(seed == 0 ? zeroSeedReplacement : seed);
    // log(0) is minus infinity and would put an infinity or NaN into the noise. DBL_MIN in its
    // place limits the magnitude to about 37.6.
    const auto uniform = [&] {
        const double u = generator.nextUnit53();
        return u == 0.0 ? DBL_MIN : u;
    };
    std::vector<float> values(count);
    for (auto& value : values) {
        // Two statements fix the order of the draws. Inside one expression the compiler could
        // choose the order, and a seed would no longer give the same noise everywhere.
        const double u1 = uniform();
        const double u2 = uniform();
        value = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
    }
    return values;
}

LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(std::span<const std::int64_t> promptTokenIds,
                                                    std::span<const std::int64_t> textTokenIds,
                                                    std::span<const float> promptAudio24k, float speed,
                                                    std::uint64_t seed) const {
    // 1. Inputs.
    if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
    if (promptAudio24k.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
    // Written as a negated comparison so that NaN is refused along with zero and negative speeds.
    if (!(speed > 0.0F))
        throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + LuxTtsCharacters::floatDescription(speed) +
                                              ")");

    // 2. Prompt level: quiet prompts are raised to the target RMS.
    std::vector<float> prompt(promptAudio24k.begin(),
                              promptAudio24k.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                           promptAudio24k.size(), constants::maxPromptSamples)));
    // Summed in double, since adding many small squares in float would lose precision.
    double sumSquares = 0.0;
    for (const auto sample : prompt)
        sumSquares += static_cast<double>(sample) * sample;
    const double meanSquare = sumSquares / static_cast<double>(prompt.size());
    // Has to come before the gain, which divides by the RMS. The negated form also stops a prompt
    // whose samples contain NaN.
    if (!(meanSquare > 0.0)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
    const auto rms = static_cast<float>(std::sqrt(meanSquare));
    const bool quiet = rms < constants::targetRms;
    if (quiet) {
        // A prompt at half the target RMS gets a gain of 2, and step 14 multiplies the speech by
        // 0.5 in return. Louder prompts are left as they are, in both places.
        const float gain = constants::targetRms / rms;
        for (auto& sample : prompt)
            sample *= gain;
    }

    // 3. Prompt features.
    const auto mel = LuxTtsMelExtractor().extract(prompt);
    // One mel row per frame, taken from the levelled copy and not from the caller's samples.
    const auto P = static_cast<std::int64_t>(mel.size());
    if (P == 0) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");

    // 4. Tokens, each within the encoder's 32-bit input.
    std::vector<std::int64_t> tokens(promptTokenIds.begin(), promptTokenIds.end());
    tokens.insert(tokens.end(), textTokenIds.begin(), textTokenIds.end());
    const auto T = static_cast<std::int64_t>(tokens.size());
    // One slot stays free behind the tokens. At the longest accepted T, maxTokens - 1, the T + 1
    // rows read back from the encoder are exactly maxTokens.
    if (T > constants::maxTokens - 1) {
        throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(T) + " + pad slot > " +
                                        std::to_string(constants::maxTokens));
    }
    for (const auto id : tokens) {
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
            throw LuxTtsError::tokenizerFailed("token id " + std::to_string(id) + " does not fit a 32-bit model input");
        }
    }

    // 5. Length, checked in double precision before it becomes an integer.
    const double estimate = LuxTtsSolver::featuresLength(P, static_cast<std::int64_t>(promptTokenIds.size()),
                                                         static_cast<std::int64_t>(textTokenIds.size()), speed);
    // Converting NaN, infinity or a value beyond the integer range is undefined behaviour, so this
    // test precedes the cast. NaN needs isfinite, as it would pass the comparison with maxFrames.
    if (!std::isfinite(estimate) || estimate > constants::maxFrames) {
        throw LuxTtsError::inputTooLong("features length " + decimal(estimate) + " > " +
                                        std::to_string(constants::maxFrames) +
                                        " frames (shorter text or shorter prompt required)");
    }
    // The cast drops the fraction, so an estimate of 412.9 gives F = 412.
    const auto F = static_cast<std::int64_t>(estimate);
    const auto D = F - P;
    // A single frame would yield no sound, because step 13 keeps one hop less than D frames.
    if (D <= 1) {
        throw LuxTtsError::tokenizerFailed("estimated only " + std::to_string(D) +
                                           " generated frames \u2014 text too short");
    }
    // Takes the first bucket that holds D frames, which is the tightest one only while the list is
    // in ascending order; the error below relies on that order too. With 282 and 555, D = 282
    // takes 282, D = 300 takes 555 and D = 600 is refused.
    const auto bucket =
        std::find_if(constants::vocoderBuckets.begin(), constants::vocoderBuckets.end(), [&](int b) { return b >= D; });
    if (bucket == constants::vocoderBuckets.end()) {
        throw LuxTtsError::inputTooLong("generated frames " + std::to_string(D) +
                                        " exceed the largest vocoder bucket (" +
                                        std::to_string(constants::vocoderBuckets.back()) + ")");
    }
    const int B = *bucket;

    // 6. Text encoder.
    auto tokenArray = makeArray({1, constants::maxTokens}, MLMultiArrayDataType::int32);
    auto tokenMask = makeArray({1, constants::maxTokens}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < constants::maxTokens; ++i) {
        // The value passes through a double, which represents every 32-bit integer exactly.
        if (i < T) tokenArray->setValue(i, static_cast<double>(tokens[static_cast<std::size_t>(i)]));
        // In both masks 1 marks padding and 0 content. For T = 5, slots 0 to 4 get 0 and the rest
        // 1, the pad slot at index 5 included.
        tokenMask->setValue(i, i < T ? 0.0 : 1.0);
    }
    const auto encoder = store_->textEncoder();
    const auto encoded = predict("TextEncoder", *encoder,
                                 {{"tokens", MLFeatureValue(tokenArray)}, {"padding_mask", MLFeatureValue(tokenMask)}});
    std::vector<float> embeddings;
    // Reads one row more than there are tokens, the row of the pad slot. The temporary pointer
    // from outputArray lives until the end of this statement and so keeps the array alive during
    // the copy.
    copyRows(*outputArray(*encoded, "token_embeds", "TextEncoder", "no token_embeds"), embeddings, T + 1, featDim,
             "TextEncoder");

    // 7.-8. Conditions.
    const auto frameToken = LuxTtsSolver::tokensIndex(T, F);
    const MLMultiArray::Shape frameShape{1, constants::maxFrames, featDim};
    auto textCondition = makeArray(frameShape, MLMultiArrayDataType::float32);
    auto speechCondition = makeArray(frameShape, MLMultiArrayDataType::float32);
    auto frameMask = makeArray({1, constants::maxFrames}, MLMultiArrayDataType::float32);
    // The loops below write through raw pointers and treat the arrays as densely packed, with
    // channel c of frame i at i * featDim + c.
    auto* text = static_cast<float*>(textCondition->dataPointer());
    auto* speech = static_cast<float*>(speechCondition->dataPointer());
    for (std::int64_t i = 0; i < F; ++i) {
        std::copy_n(embeddings.begin() + frameToken[static_cast<std::size_t>(i)] * featDim, featDim,
                    text + i * featDim);
    }
    // Just the P prompt frames are written; the frames to be generated have no mel values to offer
    // as a condition.
    for (std::int64_t i = 0; i < P; ++i) {
        for (std::int64_t c = 0; c < featDim; ++c) {
            // The decoder works on mel values times featScale, whereas the vocoder input is built
            // from x times 10. Check one factor when changing the other.
            speech[i * featDim + c] =
                constants::featScale * mel[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)];
        }
    }
    for (std::int64_t i = F; i < constants::maxFrames; ++i)
        frameMask->setValue(i, 1.0);

    // 9.-11. Noise, then four anchored Euler steps.
    auto x = noise(seed, static_cast<std::size_t>(F * featDim));
    const auto grid = LuxTtsSolver::timeSteps(constants::numSteps, constants::tShift);
    auto xArray = makeArray(frameShape, MLMultiArrayDataType::float32);
    auto tArray = makeArray({1}, MLMultiArrayDataType::float32);
    auto guidance = makeArray({1}, MLMultiArrayDataType::float32);
    guidance->setValue(0, constants::guidanceScale);
    const auto decoder = store_->fmDecoder();
    std::vector<float> v;
    // Step k goes from grid[k] to grid[k + 1], so the grid needs numSteps + 1 entries. Time and x
    // are refilled in place for each step, while the other four inputs stay the same throughout.
    for (int k = 0; k < constants::numSteps; ++k) {
        const auto tCur = static_cast<float>(grid[static_cast<std::size_t>(k)]);
        const auto tNext = static_cast<float>(grid[static_cast<std::size_t>(k) + 1]);
        tArray->setValue(0, tCur);
        std::copy(x.begin(), x.end(), static_cast<float*>(xArray->dataPointer()));
        const auto stage = "FmDecoder step " + std::to_string(k);
        const auto outputs = predict(stage, *decoder,
                                     {{"t", MLFeatureValue(tArray)},
                                      {"x", MLFeatureValue(xArray)},
                                      {"text_condition", MLFeatureValue(textCondition)},
                                      {"speech_condition", MLFeatureValue(speechCondition)},
                                      {"guidance_scale", MLFeatureValue(guidance)},
                                      {"padding_mask", MLFeatureValue(frameMask)}});
        // Reads the first F rows, so v lines up with x element by element and the masked frames
        // never enter the update.
        copyRows(*outputArray(*outputs, "v", stage, "no v output"), v, F, featDim, stage);
        const bool last = k == constants::numSteps - 1;
        for (std::size_t i = 0; i < x.size(); ++i) {
            // x1 is where the current velocity would arrive at time 1, and x - tCur * v is where
            // it would have started at time 0. It must be computed before x[i] is overwritten.
            const float x1 = x[i] + (1.0F - tCur) * v[i];
            // Mixing both ends at tNext equals x + (tNext - tCur) * v. With x = 1, v = 2, tCur =
            // 0.25 and tNext = 0.5 the ends are 0.5 and 2.5, and the mix is 1.5. The last step
            // takes the end at time 1 directly.
            x[i] = last ? x1 : (1.0F - tNext) * (x[i] - tCur * v[i]) + tNext * x1;
        }
    }

    // 12.-13. Vocoder over the generated frames, channel-major, the unused columns at the floor.
    auto melInput = makeArray({1, featDim, B}, MLMultiArrayDataType::float32);
    auto* melValues = static_cast<float*>(melInput->dataPointer());
    const float floor = std::log(constants::logMelFloor);
    for (std::int64_t c = 0; c < featDim; ++c) {
        for (std::int64_t j = 0; j < B; ++j) {
            // Transposes from frame-major to channel-major and skips the prompt. With P = 100, D =
            // 200 and B = 282, column 0 comes from frame 100 and columns 200 to 281 hold the
            // floor.
            melValues[c * B + j] = j < D ? 10.0F * x[static_cast<std::size_t>((P + j) * featDim + c)] : floor;
        }
    }
    const auto vocoder = store_->vocoder(B);
    const auto vocoderStage = "Vocoder" + std::to_string(B);
    const auto vocoded = predict(vocoderStage, *vocoder, {{"mel", MLFeatureValue(melInput)}});
    const auto audio = outputArray(*vocoded, "audio", vocoderStage, "no audio output");
    const auto& audioShape = audio->shape();
    // The inner test keeps back() from being called on an empty shape while the message is built.
    if (audioShape.size() < 2) throw layoutError(*audio, 1, audioShape.empty() ? 0 : audioShape.back(), vocoderStage);
    const auto length = audioShape.back();
    // Drops the sound of the floor columns and one more hop: D = 200 keeps at most 199 hops. A
    // shorter model output lowers the count further.
    const auto n = std::max<std::int64_t>(std::min(length, constants::hop48k * D - constants::hop48k), 0);
    const auto stride = audio->strides().back();
    std::vector<float> samples(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        // Reads value by value with the array's own stride, so unlike copyRows this asks for
        // neither float32 nor packed samples.
        samples[static_cast<std::size_t>(j)] = static_cast<float>(audio->valueAtOffset(j * stride));
    }

    // 14. Clip, and give a quiet prompt equally quiet speech.
    for (auto& sample : samples) {
        // Clipping comes before the level is lowered. At half the target RMS a sample of 1.2
        // becomes 1 and then 0.5, whereas the reverse order would leave 0.6.
        sample = std::clamp(sample, -1.0F, 1.0F);
        if (quiet) sample *= rms / constants::targetRms;
    }
    logger_.info("LuxTTS synth: prompt " + std::to_string(P) + " frames, generated " + std::to_string(D) +
                 " frames (bucket " + std::to_string(B) + "), " + std::to_string(n) + " samples @48kHz");
    // The two zeros are redraws and residualPauses, as a single pass looks for no pauses and
    // repeats nothing.
    return {std::move(samples), constants::outputSampleRate, P, D, F, 0, 0};
}

} // namespace norvox
