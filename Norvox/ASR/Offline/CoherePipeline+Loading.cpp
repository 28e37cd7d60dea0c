/*
 * Prepares the models and runs the encoder. loadModels resolves the file names of the chosen
 * decoder variant, loads both models and the vocabulary, and rejects a decoder that does not take
 * its caches as inputs. runEncoder packs a fitted mel matrix into the encoder's fixed input and
 * returns the hidden states with the number of encoder frames that stand for real audio. The
 * decoding loop uses that number to build its cross-attention mask, so padding is kept out of
 * attention.
 */
#include "Norvox/ASR/Common/VocabularyJson.hpp"
#include "Norvox/ASR/Offline/CohereAsrError.hpp"
#include "Norvox/ASR/Offline/CoherePipeline.hpp"
#include "Norvox/ASR/Offline/CoherePipelineLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/ModelBundleLoading.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLMultiArrayShapeConstraint.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {

namespace fs = std::filesystem;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// The encoder's fixed input length in mel frames. The window that transcribeWindow pads or cuts to
// must be at least this long, or runEncoder refuses the matrix.
constexpr std::int64_t encoderMelFrames = 3500;
constexpr std::int64_t encoderOutputFrames = 438;
constexpr std::int64_t encoderBands = CohereAsrConfig::numMelBins;

} // namespace

std::string_view compiledFileName(CoherePipeline::DecoderVariant variant) {
    return variant == CoherePipeline::DecoderVariant::v2
               ? ModelNames::CohereTranscribe::decoderCacheExternalV2CompiledFile
               : ModelNames::CohereTranscribe::decoderCacheExternalCompiledFile;
}

// The answer must match the loaded decoder file: v2 gets a mask of fixed length at every step, v1
// one that grows by a position per step.
bool usesStaticSelfMask(CoherePipeline::DecoderVariant variant) {
    return variant == CoherePipeline::DecoderVariant::v2;
}

std::string_view caseName(CoherePipeline::DecoderVariant variant) {
    return variant == CoherePipeline::DecoderVariant::v2 ? "v2" : "v1";
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        platform::coreml::MLComputeUnits computeUnits,
                                                        platform::files::FileSystem& files) {
    const auto configuration = configurationWithUnits(computeUnits);
    const auto encoderPath = encoderDir / ModelNames::CohereTranscribe::encoderCompiledFile;
    const auto decoderPath = decoderDir / compiledFileName(decoderVariant);
    // Checked before either model is loaded, so a wrong folder or variant fails without the cost
    // of loading the encoder. The encoder's own path is not tested here; loadModelBundle deals
    // with it.
    if (!platform::files::exists(files, decoderPath)) {
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                            " (variant: " + std::string(caseName(decoderVariant)) + ").");
    }
    coherePipelineLogger().info("Loading encoder from " + encoderPath.string());
    LoadedModels models;
    models.encoder = loadModelBundle(encoderPath, configuration);
    coherePipelineLogger().info("Loading decoder from " + decoderPath.string());
    models.decoder = loadModelBundle(decoderPath, configuration);
    // The decoding loop feeds caches by this naming scheme and takes their element type from this
    // input, so a decoder without it could not be driven.
    if (!models.decoder->modelDescription().inputDescription("k_cache_0")) {
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    }
    models.vocabulary = loadVocabulary(vocabDir, files);
    models.decoderVariant = decoderVariant;
    return models;
}

CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const fs::path& vocabDir,
                                                          platform::files::FileSystem& files) {
    const auto json =
        platform::Json::parse(platform::files::readText(files, vocabDir / ModelNames::CohereTranscribe::vocab));
    // Only the object form counts here; the shared reader also takes arrays.
    auto vocabulary = json.is_object() ? vocabularyFromJson(json) : std::nullopt;
    // Reached both when the JSON is not an object and when the reader cannot turn the object into
    // a vocabulary.
    if (!vocabulary) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    coherePipelineLogger().info("Loaded vocabulary with " + std::to_string(vocabulary->size()) + " tokens");
    // Without the move, returning the optional's content would copy the whole table.
    return std::move(*vocabulary);
}

int CoherePipeline::encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen, std::int64_t melFrames,
                                       std::int64_t encoderFrames) {
    // Multiplying as integers before the single division keeps exact ratios exact: 1750 × 438 /
    // 3500 is 219 and is not pushed to 220 by rounding.
    const double scaled =
        std::ceil(static_cast<double>(featureLength * encoderFrames) / static_cast<double>(melFrames));
    // The lower bound of 1 leaves the decoder at least one open position. std::min returns its
    // first argument when the comparison is false, so a NaN from 0 / 0 ends up as encoderSeqLen,
    // as an infinite quotient does.
    const double valid = std::max(1.0, std::min(static_cast<double>(encoderSeqLen), scaled));
    // Capping at the largest int keeps the conversion from double defined.
    return std::isfinite(valid) ? static_cast<int>(std::min(valid, 2147483647.0)) : 1;
}

CoherePipeline::Encoded CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                                                   const MLModel& encoder) {
    // The row count is tested first, because all_of walks encoderBands rows without a check of its
    // own. Surplus rows and frames are accepted and ignored by the copy below.
    const bool fits = paddedMel.size() >= static_cast<std::size_t>(encoderBands) &&
                      std::all_of(paddedMel.begin(), paddedMel.begin() + encoderBands,
                                  [](const auto& row) { return row.size() >= encoderMelFrames; });
    if (!fits) {
        // The message gives the length of the first row, even when a later row is the short one.
        const auto frames = paddedMel.empty() ? 0 : paddedMel.front().size();
        throw CohereAsrError::invalidInput("Encoder needs 128 mel bands of 3500 frames, got " +
                                           std::to_string(paddedMel.size()) + " × " + std::to_string(frames));
    }
    auto features = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, encoderBands, encoderMelFrames},
                                                   MLMultiArrayDataType::float32);
    // Bands lie one after another: band m starts at m × 3500, so band 2 begins at element 7000.
    // The copy overwrites every element, so the array needs no clearing.
    auto* values = static_cast<float*>(features->dataPointer());
    for (std::int64_t m = 0; m < encoderBands; ++m)
        std::copy_n(paddedMel[static_cast<std::size_t>(m)].begin(), encoderMelFrames, values + m * encoderMelFrames);
    auto length = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
    // Tells the encoder how many of the 3500 frames hold audio; the rest are padding.
    static_cast<std::int32_t*>(length->dataPointer())[0] = featureLength;
    const auto outputs = encoder.prediction(platform::coreml::MLDictionaryFeatureProvider(
        {{"input_features", MLFeatureValue(features)}, {"feature_length", MLFeatureValue(length)}}));
    const auto hidden = outputs->featureValue("hidden_states");
    if (!hidden || !hidden->multiArrayValue())
        throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    Encoded encoded{hidden->multiArrayValue()};
    const auto& shape = encoded.hidden->shape();
    // Dimension 1 is read as the encoder's frame count, here and again in the decoding loop.
    if (shape.size() < 2) {
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has shape " +
                                             platform::coreml::describeShape(encoded.hidden->shape()));
    }
    // Replaces the default of 1 with the scaled length, limited by the frame count the model
    // really returned.
    encoded.encoderValidFrames = encoderValidFrames(featureLength, shape[1], encoderMelFrames, encoderOutputFrames);
    return encoded;
}

} // namespace norvox
