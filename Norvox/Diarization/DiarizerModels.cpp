/*
 * Obtains the segmentation and embedding models as a pair, either through the model hub or from
 * two local paths, and records how long that took. download(), downloadIfNeeded() and load() with
 * options share one route, which ends in fromLoadedModels(), where the hub's map is checked for
 * both files. The overload of load() that takes paths uses neither the hub nor that check.
 */
#include "Norvox/Diarization/DiarizerModels.hpp"

#include "Norvox/Diarization/DiarizerError.hpp"
#include "Norvox/Diarization/DiarizerTiming.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelFolder.hpp"
#include "Norvox/Hub/ModelNames+Diarization.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/core/Environment.hpp"

#include <chrono>

namespace norvox {
namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;

namespace {

constexpr const char* diarizerModelsLogCategory = "DiarizerModels";

} // namespace

const ModelNames::NameSet& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

fs::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(folderName(Repo::diarizer));
}

std::shared_ptr<MLModelConfiguration> DiarizerModels::defaultConfiguration() {
    // With CI set in the environment the GPU is left out; otherwise every compute unit may be
    // used.
    return MLModelConfigurationUtils::defaultConfiguration(
        platform::Environment::isSet("CI") ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all);
}

DiarizerModels DiarizerModels::download(const DiarizerModelsLoadOptions& options) {
    AppLogger(diarizerModelsLogCategory).info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    const auto directory = options.directory.value_or(defaultModelsDirectory());
    // Only the compute units of a given configuration go on to the hub; its other settings are not
    // passed.
    const auto computeUnits =
        options.configuration ? options.configuration->computeUnits() : defaultConfiguration()->computeUnits();
    const auto& required = requiredModelNames();
    const auto load = ModelHub::orStandard(options.hub).loadOptions(options.progressHandler, options.cancellation);
    const auto models = ModelHub::loadModels(Repo::diarizer, std::vector<std::string>(required.begin(), required.end()),
                                             modelfolder::hubRoot(directory), computeUnits, load);
    // The duration spans the whole hub call, so it includes time spent downloading as well as
    // loading.
    return fromLoadedModels(models, DiarizerTiming::secondsSince(start));
}

DiarizerModels DiarizerModels::downloadIfNeeded(const DiarizerModelsLoadOptions& options) { return download(options); }

DiarizerModels DiarizerModels::load(const DiarizerModelsLoadOptions& options) { return download(options); }

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    std::shared_ptr<const MLModelConfiguration> configuration) {
    AppLogger(diarizerModelsLogCategory).info("Loading predownloaded models");
    // A null configuration means the defaults, and it has to be replaced before the dereferences
    // below.
    if (!configuration) configuration = defaultConfiguration();
    const auto start = std::chrono::steady_clock::now();
    DiarizerModels models;
    models.segmentationModel = loadModelBundle(localSegmentationModel, *configuration);
    models.embeddingModel = loadModelBundle(localEmbeddingModel, *configuration);
    // Covers both loads together, which run one after the other.
    models.compilationDuration = DiarizerTiming::secondsSince(start);
    return models;
}

DiarizerModels DiarizerModels::fromLoadedModels(const ModelHub::ModelMap& models, double compilationDuration) {
    const auto find = [&](std::string_view name) -> std::shared_ptr<const MLModel> {
        const auto it = models.find(std::string(name));
        // An entry that is present but null counts as missing, so a returned pair has both models
        // set.
        if (it == models.end() || !it->second) throw DiarizerError(DiarizerError::Case::modelDownloadFailed);
        return it->second;
    };
    DiarizerModels pair;
    pair.segmentationModel = find(ModelNames::Diarizer::segmentationFile);
    pair.embeddingModel = find(ModelNames::Diarizer::embeddingFile);
    pair.compilationDuration = compilationDuration;
    return pair;
}

} // namespace norvox
