/*
 * Brings a TDT model bundle from the hub or from disk into one AsrModels value. The download step
 * makes sure the files are in place, the load step asks the hub for the files one by one and then
 * parses the vocabulary, and the combined entry point runs both over the same folder. These paths
 * derive the models root and the bundle folder from the caller's folder by the same two helpers,
 * so fetching, checking and loading agree on the location. A separate local path reads models
 * straight from a given folder, and the validation functions only examine what is on disk.
 */
#include "Norvox/ASR/TDT/AsrModels.hpp"

#include "Norvox/ASR/TDT/AsrModelsError.hpp"
#include "Norvox/ASR/TDT/AsrModelsLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelFolder.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/net/Url.hpp"

#include <span>

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;

using platform::coreml::MLModelConfiguration;
namespace fs = std::filesystem;

// Only v3 passes its encoder precision to the hub as a variant; for other versions the precision
// still goes into getModelFileNames() but the hub call carries none.
std::optional<std::string> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version != AsrModelVersion::v3) return std::nullopt;
    return std::string(rawValue(precision));
}

// Whether anything (a link counts as itself) is at `path`; a path that cannot be looked at counts as nothing.
bool entryExists(platform::files::FileSystem& files, const fs::path& path) {
    // Only PlatformError turns into false, other exceptions pass through. For modelsExist() an
    // unreadable path therefore looks like a missing file, and download() goes on to fetch instead
    // of failing at the check.
    try {
        return platform::files::exists(files, path);
    } catch (const platform::PlatformError&) {
        return false;
    }
}

// One hub call for one file of the bundle; gives the loaded model or null when the hub's map
// lacks it.
AsrModels::Model stageCall(Repo repo, const std::string& fileName, const fs::path& modelsRoot, MLComputeUnits units,
                           std::optional<std::string> variant, const AsrModels::LoadOptions& options) {
    const auto hubOptions = ModelHub::orStandard(options.hub)
                                .loadOptions(options.progressHandler, options.cancellation, std::move(variant));
    // The compute units apply to the whole hub call, so asking for a single file is what lets the
    // preprocessor run on other units than the encoder.
    const auto models = ModelHub::loadModels(repo, {fileName}, modelsRoot, units, hubOptions);
    const auto it = models.find(fileName);
    // A missing entry is not an error at this level: load() turns the null into loadingFailed for
    // required models, while the CTC head may stay null.
    return it == models.end() ? nullptr : it->second;
}

// A configuration given by the caller is handed on as the same shared object, not a copy, and
// load() keeps it in the returned bundle.
std::shared_ptr<MLModelConfiguration> configurationOf(const AsrModels::LoadOptions& options) {
    return options.configuration ? options.configuration : AsrModels::defaultConfiguration();
}

// The CTC head is optional, so failures to load it are logged and not thrown. The copy inside the
// bundle folder is tried first; if it is absent or does not load, the head's own hub repository is
// asked, and a null result means the bundle works without a head.
AsrModels::Model loadCtcHead(const fs::path& bundle, const fs::path& modelsRoot, MLComputeUnits units,
                             const AsrModels::LoadOptions& options) {
    const auto local = bundle / AsrModels::ctcHeadFileName;
    if (entryExists(ModelHub::orStandard(options.hub).fileSystem(), local)) {
        try {
            MLModelConfiguration configuration;
            // Just the compute units are carried over here; the other settings of the caller's
            // configuration do not reach the local head.
            configuration.setComputeUnits(units);
            auto head = loadModelBundle(local, configuration);
            asrModelsLogger().info("[Beta] Loaded CTC head model from local directory");
            return head;
        } catch (const std::exception&) {
            // Control falls out of this handler to the hub attempt below, so a damaged local copy
            // does not end the search.
            asrModelsLogger().warning("CTC head model found but failed to load: " + local.string());
        }
    }
    try {
        auto head =
            stageCall(Repo::parakeetCtc110m, AsrModels::ctcHeadFileName, modelsRoot, units, std::nullopt, options);
        if (head) asrModelsLogger().info("[Beta] Loaded CTC head model from HF repo");
        return head;
    } catch (const std::exception& error) {
        asrModelsLogger().warning("CTC head model not available: " + platform::describe(error));
        return nullptr;
    }
}

// The vocabulary file straight from the hub when the bundle folder of `targetDir` lacks it.
void fetchMissingVocabulary(const ModelHub& hub, AsrModelVersion version, ParakeetEncoderPrecision precision,
                            const fs::path& targetDir, const platform::CancellationToken& cancellation) {
    const auto location =
        AsrModels::repoPath(targetDir, version) / AsrModels::getModelFileNames(version, precision).vocabulary;
    const auto fileName = location.filename().string();
    auto& files = hub.fileSystem();
    // Presence is enough: an existing file is neither parsed nor compared with the hub's. Unlike
    // entryExists(), this check lets a file system error reach the caller.
    if (platform::files::exists(files, location)) return;
    asrModelsLogger().info("Vocabulary " + fileName + " missing after model download; fetching directly");
    const auto url = hub.registry().resolveModel(remotePath(repository(version)), fileName, "main");
    // The bytes are complete in memory before any directory or file is made, so a failed or
    // cancelled fetch leaves the folder as it was.
    const auto bytes = hub.fetchBytes(url, fileName, 4, 1.0, cancellation);
    platform::files::createDirectories(files, location.parent_path());
    // The atomic write keeps a half-written vocabulary from appearing under the final name, where
    // modelsExist() would count it as present.
    platform::files::writeAtomically(files, location,
                                     std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
    // Whole kilobytes, rounded down: 2500 bytes are logged as 2 KB.
    asrModelsLogger().info("Downloaded vocabulary " + fileName + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

} // namespace

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(folderName(repository(version)));
}

// Returns the target folder, not the bundle folder below it; load() takes that same folder and
// derives the bundle path again.
fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             const LoadOptions& options) {
    checkPlatformSupport(version);
    const auto target = to.value_or(defaultCacheDirectory(version));
    asrModelsLogger().info("Downloading ASR models to: " + target.string());
    const auto modelsRoot = modelfolder::hubRoot(target);
    const auto precision = options.encoderPrecision;
    const auto variant = hubVariant(version, precision);
    if (force) {
        // The bundle folder below the models root, which is where the models load from; the
        // folder the caller named may be another one and is left alone.
        const auto bundle = repoPath(target, version);
        platform::files::removeAll(ModelHub::orStandard(options.hub).fileSystem(), bundle);
    } else if (modelsExist(target, version, precision)) {
        // This return needs the vocabulary as well as the required models, so a bundle lacking
        // only its vocabulary continues to the steps below.
        asrModelsLogger().info("ASR models already present at: " + target.string());
        return target;
    }
    const auto names = getModelFileNames(version, precision);
    std::vector<std::pair<std::string, MLComputeUnits>> files;
    // With a fused encoder the preprocessor file also does the encoder's work, so it gets the
    // neural engine and no encoder file is requested. In a split bundle the preprocessor stays on
    // the CPU. These units are fixed here and do not follow the caller's configuration.
    if (hasFusedEncoder(version)) {
        files = {{preprocessorFileName, MLComputeUnits::cpuAndNeuralEngine},
                 {names.decoder, MLComputeUnits::cpuAndNeuralEngine},
                 {names.joint, MLComputeUnits::cpuAndNeuralEngine}};
    } else {
        files = {{preprocessorFileName, MLComputeUnits::cpuOnly},
                 {names.encoder, MLComputeUnits::cpuAndNeuralEngine},
                 {names.decoder, MLComputeUnits::cpuAndNeuralEngine},
                 {names.joint, MLComputeUnits::cpuAndNeuralEngine}};
    }
    // The models returned by these calls are dropped; load() makes its own calls with the units
    // the caller configured.
    for (const auto& [file, units] : files)
        stageCall(repository(version), file, modelsRoot, units, variant, options);
    // Runs after the model files because the hub calls above name only models, never the
    // vocabulary.
    fetchMissingVocabulary(ModelHub::orStandard(options.hub), version, precision, target, options.cancellation);
    asrModelsLogger().info("Successfully downloaded ASR models");
    return target;
}

// Stages run in the order preprocessor, encoder, decoder, joint, CTC head, vocabulary, and the
// first required model that is missing ends the load. The bundle is returned only when complete,
// so callers never receive one without a decoder or joint model.
AsrModels AsrModels::load(const fs::path& folder, AsrModelVersion version, const LoadOptions& options) {
    checkPlatformSupport(version);
    asrModelsLogger().info("Loading ASR models from: " + folder.string());
    const auto configuration = configurationOf(options);
    const auto modelsRoot = modelfolder::hubRoot(folder);
    const auto bundle = repoPath(folder, version);
    const auto variant = hubVariant(version, options.encoderPrecision);
    const auto names = getModelFileNames(version, options.encoderPrecision);
    const auto repo = repository(version);
    const auto stage = [&](const std::string& file, MLComputeUnits units) {
        return stageCall(repo, file, modelsRoot, units, variant, options);
    };
    // The model is already loaded when it arrives here as an argument. A null passes through
    // unlogged, to be caught by the checks after the front end.
    const auto logged = [](const std::string& file, MLComputeUnits units, Model model) {
        if (model) asrModelsLogger().info("Loaded " + file + " with compute units: " + computeUnitsName(units));
        return model;
    };

    AsrModels models;
    models.version = version;
    models.configuration = configuration;
    if (hasFusedEncoder(version)) {
        models.preprocessor = logged(preprocessorFileName, configuration->computeUnits(),
                                     stage(preprocessorFileName, configuration->computeUnits()));
    } else {
        models.preprocessor =
            logged(preprocessorFileName, MLComputeUnits::cpuOnly, stage(preprocessorFileName, MLComputeUnits::cpuOnly));
        // The encoder override counts only for split bundles; a fused bundle runs its front end on
        // the configuration's units and does not read the override.
        const auto encoderUnits = options.encoderComputeUnits.value_or(configuration->computeUnits());
        models.encoder = logged(names.encoder, encoderUnits, stage(names.encoder, encoderUnits));
    }
    if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    // A null encoder is correct for a fused bundle, hence the version test before the failure.
    if (!hasFusedEncoder(version) && !models.encoder) {
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }
    models.decoder = stage(names.decoder, configuration->computeUnits());
    if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    models.joint = stage(names.joint, configuration->computeUnits());
    if (!models.joint) {
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + names.joint +
            (isV3Family(version) ? " (required for v3; delete the models directory to force a fresh download)" : ""));
    }
    asrModelsLogger().info("Loaded " + names.joint);
    if (version == AsrModelVersion::tdtCtc110m) {
        models.ctcHead = loadCtcHead(bundle, modelsRoot, configuration->computeUnits(), options);
    }
    // The vocabulary is read from the bundle folder on disk and not fetched here; download() is
    // the step that fills it in.
    models.vocabulary = parseVocabulary(bundle / names.vocabulary, ModelHub::orStandard(options.hub).fileSystem());
    models.hub = options.hub;
    asrModelsLogger().info("Successfully loaded all ASR models with optimized compute units");
    return models;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to, AsrModelVersion version,
                                     const LoadOptions& options) {
    // Without force, a bundle that is already present is not downloaded again. The folder returned
    // is the default cache directory when the caller names none.
    const auto folder = download(to, false, version, options);
    return load(folder, version, options);
}

AsrModels AsrModels::loadFromCache(AsrModelVersion version, LoadOptions options) {
    // Overwrites the caller's precision on the by-value copy, so int8 is loaded whatever the
    // options asked for.
    options.encoderPrecision = ParakeetEncoderPrecision::int8;
    return load(defaultCacheDirectory(version), version, options);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& folder, LoadOptions options) {
    options.encoderPrecision = ParakeetEncoderPrecision::int8;
    // The version is fixed to v3 even for a folder the caller supplies, and the precision to int8.
    return load(folder.value_or(defaultCacheDirectory(AsrModelVersion::v3)), AsrModelVersion::v3, options);
}

// Loads without any hub download. The files must lie directly in the given folder, since no
// repository subfolder is added as in load(); the hub in the options serves only for its file
// system and is kept in the result.
AsrModels AsrModels::loadLocal(const fs::path& folder, AsrModelVersion version, const LoadOptions& options) {
    checkPlatformSupport(version);
    auto configuration = options.configuration;
    if (!configuration) {
        configuration = std::make_shared<MLModelConfiguration>();
        configuration->setAllowLowPrecisionAccumulationOnGPU(true);
        configuration->setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    }
    const auto names = getModelFileNames(version, options.encoderPrecision);
    auto& files = ModelHub::orStandard(options.hub).fileSystem();
    auto vocabulary = parseVocabulary(folder / names.vocabulary, files);
    const auto blank = blankId(version);
    // Ids from 0 up to but not including the blank must all be present: v2, with blank 1024, needs
    // 0 to 1023, and a single gap fails the load. The check comes before the models so that a bad
    // vocabulary costs no model loading.
    for (int id = 0; id < blank; ++id) {
        if (!vocabulary.contains(id)) {
            throw AsrModelsError::loadingFailed("Local vocabulary must contain every token before the blank ID");
        }
    }
    const auto component = [&](const std::string& file, MLComputeUnits units) -> Model {
        const auto location = folder / file;
        if (!entryExists(files, location)) throw AsrModelsError::modelNotFound(file, location);
        // Each component gets its own configuration, so its units can differ without changing the
        // shared one. Only the low-precision flag is copied from there; other settings of a
        // caller's configuration do not take effect.
        MLModelConfiguration fresh;
        fresh.setComputeUnits(units);
        fresh.setAllowLowPrecisionAccumulationOnGPU(configuration->allowLowPrecisionAccumulationOnGPU());
        return loadModelBundle(location, fresh);
    };
    const auto units = configuration->computeUnits();
    AsrModels models;
    models.version = version;
    models.configuration = configuration;
    models.vocabulary = std::move(vocabulary);
    models.hub = options.hub;
    if (!hasFusedEncoder(version)) {
        models.encoder = component(names.encoder, options.encoderComputeUnits.value_or(units));
    }
    // The head is optional for every version here, but once its file exists a load error is
    // thrown, whereas loadCtcHead() would log it and carry on.
    if (entryExists(files, folder / ctcHeadFileName)) models.ctcHead = component(ctcHeadFileName, units);
    models.preprocessor = component(preprocessorFileName, hasFusedEncoder(version) ? units : MLComputeUnits::cpuOnly);
    models.decoder = component(names.decoder, units);
    models.joint = component(names.joint, units);
    return models;
}

// Tests for presence only; a damaged model still counts, and isModelValid() is the check that
// loads the files. The optional CTC head is not looked for.
bool AsrModels::modelsExist(const fs::path& folder, AsrModelVersion version, ParakeetEncoderPrecision precision,
                            const ModelHub& hub) {
    const auto bundle = repoPath(folder, version);
    auto& files = hub.fileSystem();
    for (const auto& name : getRequiredModels(version, precision)) {
        if (!entryExists(files, bundle / name)) return false;
    }
    return entryExists(files, bundle / getModelFileNames(version, precision).vocabulary);
}

bool AsrModels::modelsExist(const fs::path& folder, const ModelHub& hub) {
    // A folder whose version cannot be inferred is checked as v3, and the precision is taken to be
    // int8.
    return modelsExist(folder, inferredVersion(folder).value_or(AsrModelVersion::v3), ParakeetEncoderPrecision::int8,
                       hub);
}

// Looks only at the default cache directory and answers by loading each required model, which
// makes it far more costly than modelsExist(). The vocabulary has to exist but is not parsed.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision, const ModelHub& hub) {
    const auto folder = defaultCacheDirectory(version);
    if (!modelsExist(folder, version, precision, hub)) {
        asrModelsLogger().info("Model validation failed: model files not found");
        return false;
    }
    MLModelConfiguration configuration;
    // CPU only, so the answer does not depend on the neural engine or GPU being available.
    configuration.setComputeUnits(MLComputeUnits::cpuOnly);
    const auto bundle = repoPath(folder, version);
    const auto names = getModelFileNames(version, precision);
    std::vector<std::pair<const char*, std::string>> checks{{"Preprocessor", preprocessorFileName}};
    if (!hasFusedEncoder(version)) checks.emplace_back("Encoder", names.encoder);
    checks.emplace_back("Decoder", names.decoder);
    checks.emplace_back("Joint", names.joint);
    for (const auto& [label, file] : checks) {
        try {
            // The loaded model is discarded at once; what matters is whether loading throws. The
            // first failure ends the check, so later files are not reported.
            loadModelBundle(bundle / file, configuration);
        } catch (const std::exception& error) {
            asrModelsLogger().error(std::string("Model validation failed: ") + label + " - " +
                                    platform::describe(error));
            return false;
        }
    }
    return true;
}

void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision precision,
                                           const fs::path& targetDir, const platform::CancellationToken& cancellation) {
    fetchMissingVocabulary(ModelHub::standard(), version, precision, targetDir, cancellation);
}

} // namespace norvox
