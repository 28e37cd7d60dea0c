#pragma once

#include "Norvox/ASR/Common/TokenVocabulary.hpp"
#include "Norvox/ASR/Offline/ParakeetLanguageModelConfig.hpp"
#include "Norvox/ASR/TDT/AsrModelsError.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelFolder.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

namespace parakeetlanguage {
// "vocab.json" of a model folder: an array or an object of pieces. A missing file is
// AsrModelsError::modelNotFound("vocab.json", path); another shape loadingFailed.
TokenVocabulary loadVocabulary(const std::filesystem::path& file, const std::string& displayName,
                               const AppLogger& logger, platform::files::FileSystem& files);
// Refuses a model folder not named `expected`: the hub works in <parent>/<expected> only.
void requireFolderName(const std::filesystem::path& folder, const std::string& expected);
} // namespace parakeetlanguage

// One loaded set of Parakeet transducer models of a language repository that `Config` names:
// preprocessor, encoder (int8 or float where both exist), decoder, optional joint, the
// configuration, the vocabulary and the blank id; and the static operations that check,
// download and load such a set through the model hub. A value: copies share the models. The
// static operations keep no state and may run on any thread.
template <ParakeetLanguageModelConfig Config> struct ParakeetLanguageModels {
    std::shared_ptr<const platform::coreml::MLModel> preprocessor;
    std::shared_ptr<const platform::coreml::MLModel> encoder;
    std::shared_ptr<const platform::coreml::MLModel> decoder;
    std::shared_ptr<const platform::coreml::MLModel> joint; // null without a joint file name
    std::shared_ptr<const platform::coreml::MLModelConfiguration> configuration;
    TokenVocabulary vocabulary;
    int blankId = 0;

    // CPU and Neural Engine with low-precision GPU accumulation allowed.
    static std::shared_ptr<platform::coreml::MLModelConfiguration> defaultConfiguration() {
        return MLModelConfigurationUtils::defaultConfiguration(platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
    }
    // <models root>/<the repository's folder name>.
    static std::filesystem::path defaultCacheDirectory() {
        return MLModelConfigurationUtils::defaultModelsDirectory(folderName(Config::modelRepo));
    }

    // The encoder to load: the float one when variants exist, int8 is not asked for and it is named.
    static std::string chosenEncoder(bool useInt8Encoder) {
        if (Config::hasEncoderVariants && !useInt8Encoder && floatEncoder()) return *floatEncoder();
        return Config::primaryEncoderFileName;
    }
    // The other encoder of a both-encoder download, when variants exist and the float one is named.
    static std::optional<std::string> otherEncoder(bool useInt8Encoder) {
        if (!Config::hasEncoderVariants || !floatEncoder()) return std::nullopt;
        return useInt8Encoder ? *floatEncoder() : std::string(Config::primaryEncoderFileName);
    }
    // "int8", "fp32" or "default", for the load log.
    static std::string encoderLabel(bool useInt8Encoder) {
        if (!Config::hasEncoderVariants) return "default";
        return useInt8Encoder ? "int8" : "fp32";
    }

    // Whether every needed file is present (either encoder counts where both are named).
    static bool modelsExist(const std::filesystem::path& folder, platform::files::FileSystem& files) {
        const auto present = [&](const std::string& name) { return platform::files::exists(files, folder / name); };
        if (!present(Config::preprocessorFileName) || !present(Config::decoderFileName)) return false;
        const bool encoder = present(Config::primaryEncoderFileName) ||
                             (Config::hasEncoderVariants && floatEncoder() && present(*floatEncoder()));
        if (!encoder) return false;
        if (jointFile() && !present(*jointFile())) return false;
        return present(Config::vocabularyFileName);
    }

    // The target folder (default: defaultCacheDirectory()), which must be named as the
    // repository's folder. Forced, whatever is there is removed first; otherwise a complete
    // folder is returned at once. The hub then fetches and loads the listed models once. Gives
    // the folder without a trailing separator.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
                                          bool downloadBothEncoders, bool force,
                                          const ModelSetLoadOptions& options = {}) {
        const auto target = modelfolder::normalized(to.value_or(defaultCacheDirectory()));
        parakeetlanguage::requireFolderName(target, folderName(Config::modelRepo));
        const AppLogger logger(Config::logCategory);
        auto& files = options.fileSystem();
        logger.info("Preparing " + std::string(Config::modelDisplayName) + " models at: " + target.string());
        if (force) {
            if (platform::files::exists(files, target)) platform::files::removeAll(files, target);
        } else if (modelsExist(target, files)) {
            logger.info(std::string(Config::modelDisplayName) + " models already present at: " + target.string());
            return target;
        }
        std::vector<std::string> names{Config::preprocessorFileName, Config::decoderFileName,
                                       chosenEncoder(useInt8Encoder)};
        if (downloadBothEncoders) {
            if (const auto other = otherEncoder(useInt8Encoder)) names.push_back(*other);
        }
        if (jointFile()) names.push_back(*jointFile());
        ModelHub::loadModels(Config::modelRepo, names, modelfolder::hubRoot(target),
                             platform::coreml::MLComputeUnits::cpuAndNeuralEngine, options.hubOptions());
        logger.info("Successfully downloaded " + std::string(Config::modelDisplayName) + " models");
        return target;
    }

    // Loads the set from `folder` (named as the repository's folder) through the hub, with the
    // compute units of `configuration` (default: defaultConfiguration()), then the vocabulary.
    static ParakeetLanguageModels load(const std::filesystem::path& folder, bool useInt8Encoder,
                                       std::shared_ptr<const platform::coreml::MLModelConfiguration> configuration = {},
                                       const ModelSetLoadOptions& options = {}) {
        parakeetlanguage::requireFolderName(folder, folderName(Config::modelRepo));
        const AppLogger logger(Config::logCategory);
        const std::string name(Config::modelDisplayName);
        logger.info("Loading " + name + " models from: " + folder.string());
        if (!configuration) configuration = defaultConfiguration();
        const auto encoderName = chosenEncoder(useInt8Encoder);
        std::vector<std::string> names{Config::preprocessorFileName, encoderName, Config::decoderFileName};
        if (jointFile()) names.push_back(*jointFile());
        const auto models = ModelHub::loadModels(Config::modelRepo, names, modelfolder::hubRoot(folder),
                                                 configuration->computeUnits(), options.hubOptions());
        const auto model = [&](const std::string& file) -> std::shared_ptr<const platform::coreml::MLModel> {
            const auto found = models.find(file);
            return found == models.end() ? nullptr : found->second;
        };
        ParakeetLanguageModels set;
        set.preprocessor = model(Config::preprocessorFileName);
        set.encoder = model(encoderName);
        set.decoder = model(Config::decoderFileName);
        if (!set.preprocessor || !set.encoder || !set.decoder) {
            throw AsrModelsError::loadingFailed("Failed to load " + name +
                                                " models (preprocessor, encoder, or decoder missing)");
        }
        if (jointFile()) {
            set.joint = model(*jointFile());
            if (!set.joint) throw AsrModelsError::loadingFailed("Failed to load " + name + " joint model");
        }
        logger.info("Loaded preprocessor, encoder (" + encoderLabel(useInt8Encoder) + "), decoder" +
                    (set.joint ? ", and joint" : ""));
        set.vocabulary = parakeetlanguage::loadVocabulary(folder / std::string(Config::vocabularyFileName), name,
                                                          logger, options.fileSystem());
        logger.info("Successfully loaded " + name + " models with " + std::to_string(set.vocabulary.size()) +
                    " tokens");
        set.configuration = std::move(configuration);
        set.blankId = Config::blankTokenId;
        return set;
    }

    // download (not forced, one encoder), then load from the folder it gives.
    static ParakeetLanguageModels
    downloadAndLoad(const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
                    std::shared_ptr<const platform::coreml::MLModelConfiguration> configuration = {},
                    const ModelSetLoadOptions& options = {}) {
        const auto folder = download(to, useInt8Encoder, false, false, options);
        return load(folder, useInt8Encoder, std::move(configuration), options);
    }

private:
    static std::optional<std::string> floatEncoder() { return Config::floatEncoderFileName; }
    static std::optional<std::string> jointFile() { return Config::jointFileName; }
};

} // namespace norvox
