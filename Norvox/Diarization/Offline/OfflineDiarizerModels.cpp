/*
 * Gathers the four models and the PLDA psi data that offline diarization needs, and times the
 * whole load. Three models come from one hub request on the caller's compute units, the fbank
 * model from a second one fixed to the CPU. Each model is checked as it is taken from the hub's
 * map, so load returns a set without null models or throws.
 */
#include "Norvox/Diarization/Offline/OfflineDiarizerModels.hpp"

#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Norvox/Diarization/Offline/PLDAPsiFile.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Diarization.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "platform/core/DecimalText.hpp"

#include <chrono>

namespace norvox {
namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLModel;

namespace {

std::string unitsName(MLComputeUnits units) {
    return "." + std::string(platform::coreml::name(units).value_or("unknown"));
}

// An entry that is present but null counts as missing. The name goes into the error in place of
// the file name.
std::shared_ptr<const MLModel> take(const ModelHub::ModelMap& models, std::string_view file, const char* name) {
    const auto it = models.find(std::string(file));
    if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(name);
    return it->second;
}

} // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

OfflineDiarizerModels OfflineDiarizerModels::load(const OfflineDiarizerModelsLoadOptions& options) {
    namespace names = ModelNames::OfflineDiarizer;
    const AppLogger logger("OfflineDiarizerModels");
    const auto directory = options.directory.value_or(defaultModelsDirectory());
    logger.info("Loading offline diarization models from " + directory.string());
    const auto start = std::chrono::steady_clock::now();
    // Without a configuration all units are allowed. Only the compute units are read from it here.
    const auto units = options.configuration ? options.configuration->computeUnits() : MLComputeUnits::all;

    const auto& hub = ModelHub::orStandard(options.hub);
    const auto load = hub.loadOptions(options.progressHandler, options.cancellation, "offline");
    const auto main = ModelHub::loadModels(
        Repo::diarizer,
        {std::string(names::segmentationFile), std::string(names::embeddingFile), std::string(names::pldaRhoFile)},
        directory, units, load);
    OfflineDiarizerModels models;
    models.segmentationModel = take(main, names::segmentationFile, "Segmentation");
    models.embeddingModel = take(main, names::embeddingFile, "Embedding");
    models.pldaRhoModel = take(main, names::pldaRhoFile, "PldaRho");
    // A request carries one compute-unit setting for all its files, so the fbank model needs its
    // own to stay on the CPU whatever the caller chose.
    const auto fbank =
        ModelHub::loadModels(Repo::diarizer, {std::string(names::fbankFile)}, directory, MLComputeUnits::cpuOnly, load);
    models.fbankModel = take(fbank, names::fbankFile, "FBank");
    models.pldaPsi = PLDAPsiFile::load(directory, hub.fileSystem());
    // Covers both requests and the psi file, not just compilation.
    models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    logger.info("Offline diarization models ready (compile: " + platform::decimalText(models.compilationDuration, 3) +
                "s, computeUnits: segmentation/embedding/plda=" + unitsName(units) + ", fbank=.cpuOnly)");
    return models;
}

} // namespace norvox
