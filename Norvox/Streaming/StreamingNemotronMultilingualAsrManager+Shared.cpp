/*
 * Fetches, checks and loads one set of Nemotron multilingual models that several streaming
 * managers can share. The work runs in two halves: downloadVariant turns a language code and chunk
 * length into a folder on disk, and preloadShared turns such a folder into a
 * SharedNemotronMultilingualModels. loadFromShared then installs a finished set into one manager
 * while holding its mutex. The download and preload steps work on their arguments and locals and
 * take no lock. The file system comes from the ModelHub passed in, so lookups, reads and renames
 * here all go through the same one.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelCache.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "Norvox/Vocabulary/DecimalText.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/MLStateAvailability.hpp"

#include <algorithm>
#include <array>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLModel;
using platform::coreml::MLModelConfiguration;

// Inclusive upper bound for downloadVariant: 1000000 is accepted and 1000001 throws.
constexpr std::int64_t longestChunkMs = 1000000;

// Used by preloadShared when the caller passes no configuration. Each call builds a new object, so
// changing one result does not affect another preload.
std::shared_ptr<MLModelConfiguration> sharedDefaultConfiguration() {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
    configuration->setAllowLowPrecisionAccumulationOnGPU(true);
    return configuration;
}

// The compiled bundle, else the package compiled where the compiler puts it (not kept beside it).
std::shared_ptr<MLModel> loadShared(platform::files::FileSystem& files, const fs::path& directory,
                                    const std::string& compiledName, const std::string& packageName,
                                    const MLModelConfiguration& configuration) {
    // The compiled bundle is tried first because it needs no compile step; if both forms are
    // present, the package is ignored.
    if (platform::files::exists(files, directory / compiledName))
        return loadModelBundle(directory / compiledName, configuration);
    if (platform::files::exists(files, directory / packageName)) {
        return loadModelBundle(compileModelPackage(directory / packageName), configuration);
    }
    // Unlike loadOptionalShared, a missing model is an error here, because nothing can be decoded
    // without the encoder.
    throw ASRError::processingFailed("Neither " + compiledName + " nor " + packageName + " found in " +
                                     directory.string());
}

// An optional asset: the compiled bundle, else the package, else none; logged when found.
std::shared_ptr<MLModel> loadOptionalShared(platform::files::FileSystem& files, const AppLogger& logger,
                                            const fs::path& directory, const std::string& stem,
                                            const MLModelConfiguration& configuration) {
    const auto compiled = stem + ".mlmodelc";
    const auto package = stem + ".mlpackage";
    // Null is returned only when neither form exists. An asset that is present but fails to
    // compile or load is not caught here, so the exception ends the whole preload instead of
    // quietly choosing another decode path.
    if (platform::files::exists(files, directory / compiled)) {
        auto model = loadModelBundle(directory / compiled, configuration);
        logger.info("Loaded shared " + compiled);
        return model;
    }
    if (platform::files::exists(files, directory / package)) {
        auto model = loadModelBundle(compileModelPackage(directory / package), configuration);
        logger.info("Compiled + loaded shared " + package);
        return model;
    }
    return nullptr;
}

// Whether a cached variant folder is whole: its two files and an encoder, and no bundle with a
// ".partial" item left by an interrupted download.
bool isCompleteVariant(platform::files::FileSystem& files, const fs::path& folder) {
    for (const auto* name : {"metadata.json", "tokenizer.json"})
        if (!platform::files::exists(files, folder / name)) return false;
    // Either encoder form counts, so a folder that holds only encoder.mlpackage is accepted even
    // though downloadVariant itself skips packages.
    if (!platform::files::exists(files, folder / "encoder.mlmodelc") &&
        !platform::files::exists(files, folder / "encoder.mlpackage")) {
        return false;
    }
    // Every compiled bundle in the folder is handed to the check, not just the encoder, so an
    // interrupted optional asset such as joint.mlmodelc also makes the variant incomplete and
    // triggers a download.
    std::set<std::string> bundles;
    for (const auto& entry : files.list(folder))
        if (entry.extension() == ".mlmodelc") bundles.insert(entry.filename().string());
    return ModelCache(files).incompleteFiles(folder, bundles).empty();
}

} // namespace

void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    const std::lock_guard lock(mutex_);
    // Must come before the log line, which dereferences config_. If it throws, mlConfiguration_
    // keeps its old value.
    installLocked(shared);
    // A set without a configuration leaves the manager's own one in place.
    if (shared.mlConfiguration) mlConfiguration_ = shared.mlConfiguration;
    logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config_->chunkMs) +
                 "ms chunks).");
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& directory, std::shared_ptr<MLModelConfiguration> configuration, const ModelHub& hub) {
    auto& files = hub.fileSystem();
    const AppLogger logger("NemotronMultilingualStreaming");
    // The same configuration serves the encoder and the optional models, except the batched joint,
    // and is stored in the set at the end.
    const auto base = configuration ? std::move(configuration) : sharedDefaultConfiguration();
    logger.info("Preloading shared Nemotron multilingual models from " + directory.string() + "...");
    const auto metadata = directory / "metadata.json";
    if (!platform::files::exists(files, metadata)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    }
    SharedNemotronMultilingualModels set;
    set.config = std::make_shared<const NemotronMultilingualStreamingConfig>(
        NemotronMultilingualStreamingConfig::fromMetadata(metadata, files));
    // Checked before any model is loaded, so an unusable config fails without the cost of loading
    // the encoder.
    requireStreamable(*set.config);
    logger.info("Loaded multilingual config: " + std::to_string(set.config->chunkMs) + "ms chunks, vocab=" +
                std::to_string(set.config->vocabSize) + ", " + std::to_string(set.config->numPrompts) + " prompts");
    set.encoder = loadShared(files, directory, "encoder.mlmodelc", "encoder.mlpackage", *base);
    // Both conditions are needed: the platform must offer MLState and the encoder must declare at
    // least one state. With either missing, the set is marked stateless.
    set.encoderIsStateful = platform::coreml::MLStateAvailability::isAvailable() &&
                            !set.encoder->modelDescription().stateDescriptions.empty();
    if (set.encoderIsStateful) {
        logger.info("Encoder has MLState — per-stream state will be allocated on consumer init");
    }
    // The fused models form a cascade: decoder_joint_argmax first, decoder_joint_noencproj only
    // without it, and decoder_joint only without both. At most one of the three is therefore set,
    // even when the folder holds all of them. The bare decoder and joint are loaded independently
    // of that choice.
    set.decoder = loadOptionalShared(files, logger, directory, "decoder", *base);
    set.joint = loadOptionalShared(files, logger, directory, "joint", *base);
    set.decoderJointArgmax = loadOptionalShared(files, logger, directory, "decoder_joint_argmax", *base);
    if (!set.decoderJointArgmax) {
        set.decoderJointNoEncProj = loadOptionalShared(files, logger, directory, "decoder_joint_noencproj", *base);
    }
    if (!set.decoderJointArgmax && !set.decoderJointNoEncProj) {
        set.decoderJoint = loadOptionalShared(files, logger, directory, "decoder_joint", *base);
    }
    // Only the batched joint is loaded with this configuration; the other models keep base.
    const auto batchedConfiguration = computeUnitOverride("NORVOX_JOINT_BATCHED_CU", base, logger);
    set.jointNoEncProjBatched =
        loadOptionalShared(files, logger, directory, "joint_noencproj_batched", *batchedConfiguration);

    // A set must offer at least one way to decode: one fused model, or the bare decoder together
    // with the bare joint. For example, decoder.mlmodelc alone gives fused = false and bare =
    // false and throws.
    const bool fused = set.decoderJointArgmax || set.decoderJointNoEncProj || set.decoderJoint;
    const bool bare = set.decoder && set.joint;
    if (!fused && !bare) {
        throw ASRError::processingFailed("No decode path in " + directory.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                         "joint.mlmodelc.");
    }
    // A fused model does not satisfy this check. Speculative decoding runs the bare decoder for
    // each window, and its drain step can fall back to the bare joint.
    if (set.jointNoEncProjBatched && !bare) {
        throw ASRError::processingFailed("Smart-spec asset joint_noencproj_batched present but bare decoder/joint "
                                         "missing — K=4 needs both. Either add them or remove the smart-spec asset.");
    }
    // Reaching this with neither bare model means a fused one was found, since the check above has
    // already thrown otherwise.
    if (!set.jointNoEncProjBatched && !set.decoder && !set.joint) {
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
    }
    // Needs langTagTokenIds from the parsed config, so the metadata has to be read first.
    set.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json",
                                                                          set.config->langTagTokenIds, files);
    set.mlConfiguration = base;
    logger.info("Shared models preload complete — ready for N consumers");
    return set;
}

// Maps a language code to the folder holding its variants, comparing only the start and ignoring
// case. "pt-BR" becomes "pt-br", matches "pt" and gives "latin"; "ja" or an empty code matches
// nothing and gives "multilingual".
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(std::string_view languageCode) {
    std::string lower(languageCode);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string_view prefix : {"en", "es", "fr", "it", "pt", "de"})
        if (lower.starts_with(prefix)) return "latin";
    return "multilingual";
}

// Reports a "<blank>" entry whose id differs from the blank index in the metadata. With blankIdx
// 100, the entries "100" and "7" both mapped to "<blank>" give true because of 7, while "100"
// alone gives false. Anything that cannot be judged, such as bad JSON or a vocabulary that is not
// an object, gives false, so the caller keeps its cached file.
bool StreamingNemotronMultilingualAsrManager::tokenizerTextHasCorruptBlankEntry(std::string_view tokenizerJson,
                                                                                std::string_view metadataJson) {
    try {
        const auto config = NemotronMultilingualStreamingConfig::parseMetadata(metadataJson);
        const auto vocabulary = platform::Json::parse(tokenizerJson);
        if (!vocabulary.is_object()) return false;
        bool corrupt = false;
        for (const auto& [key, value] : vocabulary.items()) {
            // Returns at once even if a stray blank was already seen, which is why the result is
            // collected in corrupt and not returned from inside the loop.
            if (!value.is_string()) return false;
            if (value.get_ref<const std::string&>() != "<blank>") continue;
            // A key that is not an integer has no id to compare and is passed over.
            const auto id = decimaltext::parseInteger(key);
            if (id && *id != config.blankIdx) corrupt = true;
        }
        return corrupt;
    } catch (const std::exception&) {
        return false;
    }
}

bool StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath,
                                                                            const fs::path& metadataPath,
                                                                            platform::files::FileSystem& files) {
    try {
        return tokenizerTextHasCorruptBlankEntry(platform::files::readText(files, tokenizerPath),
                                                 platform::files::readText(files, metadataPath));
    } catch (const std::exception&) {
        // An unreadable file counts as not corrupt, so a read failure never starts a repair.
        return false;
    }
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                                  const std::optional<fs::path>& modelsRoot,
                                                                  const ProgressHandler& progressHandler,
                                                                  const ModelHub& hub) {
    auto& files = hub.fileSystem();
    // Rejected before the value becomes part of a folder name or a download request.
    if (chunkMs < 1 || chunkMs > longestChunkMs) {
        throw ASRError::processingFailed("A chunk length of " + std::to_string(chunkMs) + " ms is out of range");
    }
    const AppLogger logger("NemotronMultilingualStreaming");
    const auto subfolder = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const auto root = modelsRoot.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const auto repositoryFolder = root / folderName(Repo::nemotronMultilingual);
    auto variant = repositoryFolder / subfolder;
    const auto download = [&] {
        SubdirectoryDownloadOptions options;
        options.progressHandler = progressHandler;
        // Leaves out every path containing ".mlpackage", including files nested inside a package
        // folder.
        options.shouldSkip = [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; };
        options.hub = &hub;
        ModelHub::downloadSubdirectory(Repo::nemotronMultilingual, subfolder, repositoryFolder, options);
    };
    const auto tokenizer = variant / "tokenizer.json";
    // A complete variant needs no download unless its tokenizer has the stray blank; an incomplete
    // one goes straight to the download at the end.
    if (isCompleteVariant(files, variant)) {
        if (!tokenizerHasCorruptBlankEntry(tokenizer, variant / "metadata.json", files)) {
            logger.info("Using cached multilingual variant at " + variant.string());
            return variant;
        }
        logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                       " has a corrupt duplicate '<blank>' entry — re-downloading the fixed file");
        auto aside = tokenizer;
        aside += ".corrupt";
        try {
            platform::files::removeAll(files, aside);
        } catch (const std::exception&) {
            // An old copy that cannot go is replaced by the move below or fails it.
        }
        // Frees the tokenizer.json path for the new file while keeping the old one for a rollback.
        // This rename is outside any try block, so a failure here reaches the caller.
        files.rename(tokenizer, aside);
        try {
            download();
        } catch (const std::exception& error) {
            try {
                files.rename(aside, tokenizer);
            } catch (const std::exception&) {
                // The set-aside copy stays under its own name.
            }
            // A failed repair is not fatal, because the cached variant was already judged
            // complete. The plain download below has no such fallback, and its exception
            // propagates.
            logger.warning(std::string("Could not re-download tokenizer.json (") + error.what() +
                           "); keeping the cached copy");
            return variant;
        }
        try {
            platform::files::removeAll(files, aside);
        } catch (const std::exception&) {
            // A leftover copy is harmless: the next repair removes it first.
        }
        logger.info("Repaired tokenizer.json for " + subfolder);
        return variant;
    }
    logger.info("Downloading multilingual variant " + subfolder + " (.mlmodelc only)...");
    download();
    return variant;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, std::int64_t chunkMs, const std::optional<fs::path>& modelsRoot,
    std::shared_ptr<MLModelConfiguration> configuration, const ProgressHandler& progressHandler, const ModelHub& hub) {
    // Downloading and loading use the same hub, so the folder is read through the file system it
    // was written for. If the download throws, no model is loaded.
    const auto variant = downloadVariant(languageCode, chunkMs, modelsRoot, progressHandler, hub);
    return preloadShared(variant, std::move(configuration), hub);
}

} // namespace norvox
