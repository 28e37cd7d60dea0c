/*
 * Loads the models of the unified engine from one folder and runs the encoder on one window.
 * load() picks the compute units per model and returns the set only when every part has loaded, so
 * a failure throws and leaves no partial set behind. encode() takes the features over, runs the
 * encoder and returns its output with the number of frames that may be decoded.
 */
#include "Norvox/Streaming/UnifiedModelSet.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Streaming/StreamingArrayRoutines.hpp"
#include "Norvox/Streaming/UnifiedEncoderFeatureProvider.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {

using platform::coreml::MLComputeUnits;

using platform::coreml::MLModelConfiguration;

UnifiedModelSet::EncodedWindow UnifiedModelSet::encode(UnifiedMelExtractor::Features features) const {
    using platform::coreml::MLFeatureValue;
    const auto output = encoder->prediction(UnifiedEncoderFeatureProvider(MLFeatureValue(std::move(features.mel)),
                                                                          MLFeatureValue(std::move(features.length))));
    const auto encodedValue = output->featureValue("encoder");
    const auto lengthValue = output->featureValue("encoder_length");
    auto encoded = encodedValue ? encodedValue->multiArrayValue() : nullptr;
    const auto length = lengthValue ? lengthValue->multiArrayValue() : nullptr;
    // A missing output and one that holds no array both end up null here, and an empty length
    // array is refused before its element 0 is read.
    if (!encoded || !length || length->count() < 1) {
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    }
    StreamingArrayRoutines::checkPlane(*encoded, "encoder");
    const double reported = length->value(0);
    // NaN compares false with everything, so it would slip past a plain sign test and reach the
    // integer cast below, where its conversion is undefined.
    if (!std::isfinite(reported) || reported < 0) {
        throw ASRError::processingFailed("Unified encoder gave an unusable encoder_length");
    }
    // The frame count is read from the third dimension, and before encoded is moved into the
    // result. With 187 frames, a reported 200 gives 187 and a reported 150 gives 150.
    const auto frames = encoded->shape()[2];
    // Compared as doubles first: a length beyond every frame count must not overflow.
    const auto valid = reported >= static_cast<double>(frames) ? frames : static_cast<std::int64_t>(reported);
    return {std::move(encoded), valid};
}

std::shared_ptr<const UnifiedModelSet>
UnifiedModelSet::load(const std::filesystem::path& folder, const std::string& encoderFile,
                      UnifiedEncoderPrecision precision, const MLModelConfiguration& configuration,
                      const AppLogger& logger, platform::files::FileSystem& files) {
    MLModelConfiguration cpuOnly;
    cpuOnly.setComputeUnits(MLComputeUnits::cpuOnly);
    const bool int8 = precision == UnifiedEncoderPrecision::int8;
    MLModelConfiguration neuralEngine;
    neuralEngine.setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    // Only int8 with the setting "all" is narrowed to the CPU and Neural Engine; any other choice
    // of units is kept. The replacement is a fresh configuration, so other settings of the
    // caller's one do not carry over to the encoder.
    const auto& encoderConfiguration =
        int8 && configuration.computeUnits() == MLComputeUnits::all ? neuralEngine : configuration;

    auto models = std::make_shared<UnifiedModelSet>();
    try {
        models->encoder = loadModelBundle(folder / encoderFile, encoderConfiguration);
    } catch (const std::exception& error) {
        // The hint is logged for int8 only; for either precision the original exception goes on to
        // the caller unchanged.
        if (int8) {
            logger.error("int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build "
                         "an execution plan on any compute unit even from an intact download \xE2\x80\x94 retry with "
                         "encoderPrecision: .fp16 (issue #828). Underlying error: " +
                         std::string(error.what()));
        }
        throw;
    }
    // The decoder and the joint decision run on the CPU whatever the caller's configuration says,
    // which affects the encoder alone.
    models->decoder = loadModelBundle(folder / ModelNames::ParakeetUnified::decoderFile, cpuOnly);
    models->jointDecision = loadModelBundle(folder / ModelNames::ParakeetUnified::jointDecisionFile, cpuOnly);
    models->tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetUnified::vocab, files);
    return models;
}

} // namespace norvox
