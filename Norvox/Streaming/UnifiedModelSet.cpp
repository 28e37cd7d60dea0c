#include "Norvox/Streaming/UnifiedModelSet.hpp"

#include "Norvox/Hub/ModelNames.hpp"

namespace norvox {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;

std::shared_ptr<const UnifiedModelSet> UnifiedModelSet::load(const std::filesystem::path& folder,
                                                             const std::string& encoderFile,
                                                             UnifiedEncoderPrecision precision,
                                                             const MLModelConfiguration& configuration,
                                                             const AppLogger& logger) {
    MLModelConfiguration cpuOnly;
    cpuOnly.setComputeUnits(MLComputeUnits::cpuOnly);
    const bool int8 = precision == UnifiedEncoderPrecision::int8;
    MLModelConfiguration neuralEngine;
    neuralEngine.setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    const auto& encoderConfiguration =
        int8 && configuration.computeUnits() == MLComputeUnits::all ? neuralEngine : configuration;

    auto models = std::make_shared<UnifiedModelSet>();
    try {
        models->encoder = MLModel::load(folder / encoderFile, encoderConfiguration);
    } catch (const std::exception& error) {
        if (int8) {
            logger.error("int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build "
                         "an execution plan on any compute unit even from an intact download \xE2\x80\x94 retry with "
                         "encoderPrecision: .fp16 (issue #828). Underlying error: " +
                         std::string(error.what()));
        }
        throw;
    }
    models->decoder = MLModel::load(folder / ModelNames::ParakeetUnified::decoderFile, cpuOnly);
    models->jointDecision = MLModel::load(folder / ModelNames::ParakeetUnified::jointDecisionFile, cpuOnly);
    models->tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetUnified::vocab);
    return models;
}

} // namespace norvox
