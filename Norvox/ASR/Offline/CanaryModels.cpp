/*
 * Turns a precision into a usable model set in two steps that share only the logger: download
 * gives a folder, and load opens the files in it. modelsExist is the presence test that download
 * hands to the shared downloader. Both steps need the same precision, since it picks the encoder
 * and decoder names as well as the list of files looked for.
 */
#include "Norvox/ASR/Offline/CanaryModels.hpp"

#include "Norvox/ASR/Offline/ModelBundleLoading.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Hub/ModelSetDownload.hpp"
#include "platform/core/Files.hpp"

namespace norvox {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;

namespace {

const AppLogger& canaryModelsLogger() {
    static const AppLogger value("CanaryModels");
    return value;
}

constexpr const char* canaryNotFound = "Canary model not found: ";

} // namespace

fs::path CanaryModels::download(CanaryPrecision precision, bool force, const ModelSetLoadOptions& options) {
    const auto raw = std::string(rawValue(precision));
    // The lambda holds precision and options by reference, so it may be called only while this
    // function is running.
    return downloadModelSet(
        {Repo::canary1bV2, "Canary", raw,
         [&](const fs::path& folder) { return modelsExist(folder, precision, options.fileSystem()); },
         "Downloading Canary models (" + raw + ") from HuggingFace..."},
        force, options, canaryModelsLogger());
}

CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision, platform::files::FileSystem& files) {
    const auto cpuOnly = configurationWithUnits(MLComputeUnits::cpuOnly);
    const auto precise = configurationWithUnits(computeUnits(precision));
    const auto neural = configurationWithUnits(MLComputeUnits::cpuAndNeuralEngine);
    // Filled locally and returned only when complete: if a step throws, the shared pointers
    // release what was already loaded and the caller gets no partial set.
    CanaryModels models;
    models.preprocessor =
        loadModelByBaseName(folder, std::string(ModelNames::Canary::preprocessor), cpuOnly, canaryNotFound, files);
    models.encoder =
        loadModelByBaseName(folder, std::string(encoderModelName(precision)), precise, canaryNotFound, files);
    models.decoder =
        loadModelByBaseName(folder, std::string(decoderModelName(precision)), precise, canaryNotFound, files);
    models.projection =
        loadModelByBaseName(folder, std::string(ModelNames::Canary::projection), neural, canaryNotFound, files);
    models.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::Canary::vocabularyFile, files);
    canaryModelsLogger().info("Loaded Canary (encoder/decoder: " + std::string(rawValue(precision)) + ")");
    return models;
}

bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision, platform::files::FileSystem& files) {
    // The first missing name ends the search. The list depends on the precision, so the answer for
    // one precision says nothing about another.
    for (const auto& name : ModelNames::Canary::requiredModels(precision)) {
        if (!platform::files::exists(files, folder / name)) return false;
    }
    return true;
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision, const ModelSetLoadOptions& options) {
    return load(download(precision, false, options), precision, options.fileSystem());
}

} // namespace norvox
