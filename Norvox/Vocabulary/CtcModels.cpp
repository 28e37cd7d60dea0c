/*
 * Gets a CTC model pair and its vocabulary from a folder into one CtcModels value, along two
 * routes. The hub route fetches the bundles if needed and loads them through ModelHub; the direct
 * route opens the bundles in place and compiles one that does not load. Both end by reading the
 * vocabulary from the same folder and use the same default configuration. No state is kept between
 * calls beyond a shared logger and constant file names, so the folder on disk is what links a
 * download to a later load.
 */
#include "Norvox/Vocabulary/CtcModels.hpp"

#include "Norvox/ASR/TDT/AsrModels.hpp"
#include "Norvox/ASR/TDT/AsrModelsError.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelFolder.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Vocabulary/DecimalText.hpp"
#include "Norvox/Vocabulary/JsonDocument.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/PlatformError.hpp"

#include <algorithm>
#include <cerrno>

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;

using platform::coreml::MLModelConfiguration;
namespace fs = std::filesystem;

const AppLogger& ctcModelsLogger() {
    static const AppLogger shared("CtcModels");
    return shared;
}

// These names are used both as paths inside the model folder and as keys into the map that
// ModelHub returns, so one spelling has to fit both uses.
const std::string melFile(ModelNames::CTC::melSpectrogramPath);
const std::string encoderFile(ModelNames::CTC::audioEncoderPath);
const std::string vocabularyFile(ModelNames::CTC::vocabularyPath);

// The compiler option is not passed on: it has an effect in loadBundle alone, and the hub route
// never calls it.
ModelLoadOptions hubOptions(const CtcModelsOptions& options) {
    ModelLoadOptions hub;
    hub.cancellation = options.cancellation;
    hub.hub = options.hub;
    return hub;
}

std::string unitsName(MLComputeUnits units) { return std::string(platform::coreml::name(units).value_or("unknown")); }

// A forced download deletes the folder it is given, while the hub fills the parent's subfolder
// named after the repository: refuse any other folder rather than delete it for nothing.
void requireVariantFolder(const fs::path& folder, CtcModelVariant variant) {
    const auto expected = folderName(repo(variant));
    if (folder.filename() == expected) return;
    throw platform::PlatformError(
        platform::ErrorDomain::posix, EINVAL,
        {{platform::ErrorKey::localizedDescription,
          "A forced download of the CTC models needs a folder named " + expected + ": " + folder.string()},
         {platform::ErrorKey::filePath, folder.string()}});
}

// Loads one bundle of a direct load; a bundle that does not load is compiled first.
CtcModels::Model loadBundle(const fs::path& folder, const std::string& fileName, std::string_view shortName,
                            const MLModelConfiguration& configuration, const CtcModelsOptions& options) {
    const auto url = folder / fileName;
    if (!platform::files::exists(options.fileSystem(), url)) {
        throw AsrModelsError::modelNotFound(std::string(shortName), url);
    }
    try {
        auto model = loadModelBundle(url, configuration, options.cancellation);
        ctcModelsLogger().info("Loaded " + std::string(shortName) + " directly from: " + url.string());
        return model;
    } catch (const platform::CancellationError&) {
        // Rethrown ahead of the general handler, because otherwise a cancelled load would look
        // like a bundle that cannot be opened and would start a compilation.
        throw;
    } catch (const std::exception&) {
        ctcModelsLogger().info("Direct load failed, attempting compilation...");
    }
    // This runs outside the try block, so a failed compilation or a failed second load reaches the
    // caller, while the first error has been dropped. The compiler gets no cancellation token; the
    // token is handed on again with the load that follows.
    const auto compiled = options.compileModel ? options.compileModel(url) : compileModelPackage(url);
    return loadModelBundle(compiled, configuration, options.cancellation);
}

} // namespace

// Uses the same folder name that requireVariantFolder compares with, so the default folder can be
// used for a forced download.
fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(folderName(repo(variant)));
}

std::shared_ptr<MLModelConfiguration> CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

bool CtcModels::modelsExist(const fs::path& folder, platform::files::FileSystem& files) {
    const auto& required = ModelNames::CTC::requiredModels();
    const bool bundles = std::all_of(required.begin(), required.end(),
                                     [&](const auto& name) { return platform::files::exists(files, folder / name); });
    // The vocabulary is checked apart from the list of required models, and both must be there
    // before download may skip the hub.
    const bool vocabulary = platform::files::exists(files, folder / vocabularyFile);
    return bundles && vocabulary;
}

fs::path CtcModels::download(const std::optional<fs::path>& to, CtcModelVariant variant, bool force,
                             const Options& options) {
    const auto folder = modelfolder::normalized(to.value_or(defaultCacheDirectory(variant)));
    const std::string name(displayName(variant));
    ctcModelsLogger().info("Preparing CTC models (" + name + ") at: " + folder.string());
    const auto root = modelfolder::hubRoot(folder);
    auto& files = options.fileSystem();
    if (force) {
        requireVariantFolder(folder, variant);
        // Deleting comes after the name check, and this branch bypasses the presence check below,
        // so a forced call goes on to the hub.
        platform::files::removeAll(files, folder);
    } else if (modelsExist(folder, files)) {
        ctcModelsLogger().info("CTC models already present at: " + folder.string());
        return folder;
    }
    // The loaded models are discarded; the calls are made for the files they leave on disk. Each
    // bundle gets its own hub call, so an error in the first one stops the loop before the second
    // is requested.
    for (const auto& file : {melFile, encoderFile}) {
        ModelHub::loadModels(repo(variant), {file}, root, MLComputeUnits::cpuAndNeuralEngine, hubOptions(options));
    }
    ctcModelsLogger().info("Successfully downloaded CTC models (" + name + ")");
    return folder;
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant, const Options& options) {
    const std::string name(displayName(variant));
    ctcModelsLogger().info("Loading CTC models (" + name + ") from: " + folder.string());
    const auto configuration = defaultConfiguration();
    const auto models = ModelHub::loadModels(repo(variant), {melFile, encoderFile}, modelfolder::hubRoot(folder),
                                             configuration->computeUnits(), hubOptions(options));
    const auto mel = models.find(melFile);
    const auto encoder = models.find(encoderFile);
    // A missing key and a null model are both treated as a failed load, so the two dereferences
    // below always have a model to hand over.
    if (mel == models.end() || encoder == models.end() || !mel->second || !encoder->second) {
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    }
    // Read from the given folder and not from anything the hub returned, so the vocabulary file
    // must be in that folder once the hub call is over.
    auto vocabulary = loadVocabulary(folder, options.fileSystem());
    ctcModelsLogger().info("Successfully loaded CTC models (" + name + ") and vocabulary");
    return CtcModels{mel->second, encoder->second, configuration, std::move(vocabulary), variant, options.hub};
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& to, CtcModelVariant variant,
                                     const Options& options) {
    // The load works on the path that download returns, which is the normalized one, so both steps
    // agree on the folder even when none was given.
    return load(download(to, variant, false, options), variant, options);
}

CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant, const Options& options) {
    ctcModelsLogger().info("Loading CTC models directly from: " + folder.string());
    // One configuration object serves both bundles and is then stored in the result, so its
    // compute units are those the pair was loaded with.
    const auto configuration = defaultConfiguration();
    auto mel = loadBundle(folder, melFile, ModelNames::CTC::melSpectrogram, *configuration, options);
    auto encoder = loadBundle(folder, encoderFile, ModelNames::CTC::audioEncoder, *configuration, options);
    ctcModelsLogger().info("CTC models loaded with computeUnits: " + unitsName(configuration->computeUnits()));
    // Comes after both bundles, so a missing vocabulary file is reported only once the two models
    // have been loaded.
    auto vocabulary = loadVocabulary(folder, options.fileSystem());
    ctcModelsLogger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                           " vocab tokens)");
    return CtcModels{std::move(mel), std::move(encoder), configuration, std::move(vocabulary), variant, options.hub};
}

CtcVocabulary CtcModels::parseVocabulary(std::string_view bytes, const fs::path& path) {
    const auto json = jsondocument::parse(bytes, path);
    CtcVocabulary vocabulary;
    if (!json.is_object()) return vocabulary;
    // The whole object is checked before anything is stored, so one value that is not text empties
    // the result: {"0":"a","1":5} gives no entries, not one.
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) return {};
    }
    for (const auto& [key, value] : json.items()) {
        // A key that is not an integer drops only its own entry: {"0":"a","x":"b"} gives 0 -> "a".
        // If two keys parse to the same id, the one visited later replaces the earlier.
        if (const auto id = decimaltext::parseInteger(key)) vocabulary[*id] = value.get<std::string>();
    }
    return vocabulary;
}

CtcVocabulary CtcModels::loadVocabulary(const fs::path& folder, platform::files::FileSystem& files) {
    const auto url = folder / vocabularyFile;
    // Checked first so that an absent file is reported as a missing model and not as a read error.
    // A file with valid JSON of the wrong shape is no error here: it gives an empty vocabulary,
    // and the log line shows 0 tokens.
    if (!platform::files::exists(files, url)) throw AsrModelsError::modelNotFound(vocabularyFile, url);
    auto vocabulary = parseVocabulary(platform::files::readText(files, url), url);
    ctcModelsLogger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                           url.string());
    return vocabulary;
}

} // namespace norvox
