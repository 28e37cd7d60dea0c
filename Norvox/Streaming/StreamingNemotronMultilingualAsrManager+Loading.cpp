/*
 * Loads a model directory under mutex_. The metadata is read first, because the configuration in
 * it is checked before the slow model loads and supplies the tag ids for the tokenizer. The models
 * are gathered in a local set that is installed only after every load has succeeded, so a throw
 * before that point leaves the installed models in place. The vocabulary bias and the warm-up
 * follow the install because they work on the members, not on the local set.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLStateAvailability.hpp"

#include <algorithm>

namespace norvox {
namespace {

namespace fs = std::filesystem;

using platform::coreml::MLModelConfiguration;

} // namespace

// Gives back the variable's text as written when it turns the feature off, so that the log can
// quote it: "No" returns "No", while "1" or an unset variable returns nothing.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::smartSpeculativeDisabledBy() {
    auto value = platform::Environment::get("NORVOX_ENABLE_SMART_SPECULATIVE");
    if (!value) return std::nullopt;
    std::string lower(*value);
    // The unsigned char matters: std::tolower is undefined for the negative values a plain char
    // can hold for non-ASCII bytes.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "0" || lower == "false" || lower == "no") return value;
    return std::nullopt;
}

std::optional<fs::path> StreamingNemotronMultilingualAsrManager::modelDirectory() const {
    const std::lock_guard lock(mutex_);
    return modelDirectory_;
}

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& directory) {
    const std::lock_guard lock(mutex_);
    logger_.info("Loading Nemotron multilingual CoreML models from " + directory.string() + "...");
    // Set before anything is checked, so modelDirectory() names the directory last asked for even
    // when the load then throws.
    modelDirectory_ = directory;
    const auto metadata = directory / "metadata.json";
    if (!platform::files::exists(files_, metadata)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    }
    SharedNemotronMultilingualModels set;
    set.config = std::make_shared<const NemotronMultilingualStreamingConfig>(
        NemotronMultilingualStreamingConfig::fromMetadata(metadata, files_));
    const auto& config = *set.config;
    requireStreamable(config);
    logger_.info("Loaded multilingual config: " + std::to_string(config.chunkMs) +
                 "ms chunks, vocab=" + std::to_string(config.vocabSize) + ", " + std::to_string(config.numPrompts) +
                 " prompts, default=" + std::to_string(config.defaultPromptId));

    // Accepts the same two forms as locateModelBundle, so an optional model that passes this test
    // is one the loader can find.
    const auto present = [&](const std::string& stem) {
        return platform::files::exists(files_, directory / (stem + ".mlmodelc")) ||
               platform::files::exists(files_, directory / (stem + ".mlpackage"));
    };
    const auto load = [&](const std::string& stem, const std::shared_ptr<MLModelConfiguration>& configuration) {
        const auto bundle = locateModelBundle(files_, logger_, directory, stem + ".mlmodelc", stem + ".mlpackage");
        return loadModelBundle(bundle, *configuration);
    };
    const auto override = [&](const char* variable) {
        return computeUnitOverride(variable, mlConfiguration_, logger_);
    };

    // Not tested with `present`, unlike the models below: with neither form on disk,
    // locateModelBundle throws and the load ends here.
    set.encoder = load("encoder", override("NORVOX_ENCODER_CU"));
    set.encoderIsStateful = !set.encoder->modelDescription().stateDescriptions.empty();
    if (set.encoderIsStateful && platform::coreml::MLStateAvailability::isAvailable()) {
        logger_.info("Loaded stateful encoder (MLState cache) — using ANE-resident cache path");
    }
    // The separate decoder and joint are loaded even beside a fused model. With the argmax model
    // loaded, none of the other fused ones is, so this pair is where a vocabulary bias gets its
    // logits in the frame loop.
    if (present("decoder")) set.decoder = load("decoder", override("NORVOX_DECODER_CU"));
    if (present("joint")) set.joint = load("joint", override("NORVOX_JOINT_CU"));
    if (present("decoder_joint_argmax")) {
        set.decoderJointArgmax = load("decoder_joint_argmax", override("NORVOX_DECODERJOINT_CU"));
        logger_.info("Loaded decoder_joint_argmax — using triple-fusion inner-loop path");
    }
    // At most one fused variant is loaded, in the order argmax, noencproj, decoder_joint. A
    // directory that holds all three loads just decoder_joint_argmax.
    if (!set.decoderJointArgmax && present("decoder_joint_noencproj")) {
        set.decoderJointNoEncProj = load("decoder_joint_noencproj", mlConfiguration_);
        logger_.info("Loaded decoder_joint_noencproj — using B3+B1 inner-loop path");
    }
    if (!set.decoderJointArgmax && !set.decoderJointNoEncProj && present("decoder_joint")) {
        set.decoderJoint = load("decoder_joint", mlConfiguration_);
        logger_.info("Loaded decoder_joint — using merged inner-loop path");
    }
    if (present("joint_noencproj_batched")) {
        set.jointNoEncProjBatched = load("joint_noencproj_batched", override("NORVOX_JOINT_BATCHED_CU"));
        logger_.info("Loaded joint_noencproj_batched — smart speculative-blank path available");
    }
    set.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json",
                                                                          config.langTagTokenIds, files_);
    set.mlConfiguration = mlConfiguration_;

    installLocked(set);
    // Read from models_ and not from `set`, so this has to stay after the install.
    const auto& k = models_.jointNoEncProjBatchedK;
    if (batchedWindow(models_.jointNoEncProjBatched)) {
        logger_.info("Smart-spec K = " + std::to_string(k) +
                     " (from joint_noencproj_batched encoder_proj input shape)");
    }
    // The branches below choose a log line and nothing else; no model is unloaded when the
    // variable disables the feature.
    if (const auto disabledBy = smartSpeculativeDisabledBy()) {
        logger_.info("Smart-spec: explicitly disabled via NORVOX_ENABLE_SMART_SPECULATIVE=" + *disabledBy);
    } else if (!models_.jointNoEncProjBatched) {
        const std::string line = "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to "
                                 "legacy inner loop";
        // A disabling value was handled above, so a variable that is set here means the feature
        // was asked for, and missing assets deserve a warning.
        if (platform::Environment::isSet("NORVOX_ENABLE_SMART_SPECULATIVE")) {
            logger_.warning(line);
        } else {
            logger_.info(line);
        }
    } else {
        logger_.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(k) + ")");
    }
    rebuildVocabularyBiasLocked();
    // Needs the installed encoder and the stream's state arrays, and returns without running
    // anything when one of them is absent.
    warmupLocked();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

} // namespace norvox
