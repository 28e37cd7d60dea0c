#pragma once

#include "Norvox/ASR/Common/TokenVocabulary.hpp"
#include "Norvox/ASR/TDT/AsrModelVersion.hpp"
#include "Norvox/ASR/TDT/AsrModelsLoadOptions.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ParakeetEncoderPrecision.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace norvox {

// One loaded TDT model bundle, and the static operations that name, find, check and read the
// bundle files. A value: copies share the loaded models, which accept concurrent predictions.
// The static operations keep no state and may run on any thread.
struct AsrModels {
    using Model = std::shared_ptr<const platform::coreml::MLModel>;

    Model encoder;      // absent for tdtCtc110m
    Model preprocessor; // the front end (for tdtCtc110m the fused front end and encoder)
    Model decoder;      // the prediction network
    Model joint;        // the joint network
    Model ctcHead;      // an extra CTC head, only ever set for tdtCtc110m
    std::shared_ptr<platform::coreml::MLModelConfiguration> configuration;
    TokenVocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;
    // The hub the bundle was loaded through (null: the standard one); its file system also takes
    // the temporary files of long recordings. Must outlive the models.
    const ModelHub* hub = nullptr;

    // True unless the version has a fused front end.
    bool usesSplitFrontend() const { return !hasFusedEncoder(version); }
    // {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}.
    static const std::set<std::string>& requiredModelNames();

    struct ModelFileNames {
        std::string encoder;
        std::string decoder;
        std::string joint;
        std::string vocabulary;
    };
    static constexpr const char* preprocessorFileName = "Preprocessor.mlmodelc";
    static constexpr const char* ctcHeadFileName = "CtcHead.mlmodelc";

    static ModelFileNames getModelFileNames(AsrModelVersion version, ParakeetEncoderPrecision precision);
    // The compiled model folders that must exist for a version (the vocabulary is checked apart).
    static std::set<std::string> getRequiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision);

    // The major version of the system the runtime behaves as (platform::OperatingSystemVersion),
    // in the numbering the bundles' needs are stated in.
    static int hostOperatingSystemMajorVersion();
    // Throws AsrModelsError::loadingFailed when the version's encoder needs a newer system.
    static void checkPlatformSupport(AsrModelVersion version,
                                     int operatingSystemMajorVersion = hostOperatingSystemMajorVersion());

    // Reads a vocabulary file: a JSON array of pieces by id, or an object from decimal id to
    // piece (keys that are not decimal integers of the id range are skipped). Throws
    // AsrModelsError: modelNotFound for a missing file, loadingFailed for any other fault.
    static TokenVocabulary parseVocabulary(const std::filesystem::path& location, platform::files::FileSystem& files);

    // The parent of `folder` joined with the version's bundle folder name.
    static std::filesystem::path repoPath(const std::filesystem::path& folder, AsrModelVersion version);
    // The version whose bundle name the folder's path contains (case ignored), else none.
    static std::optional<AsrModelVersion> inferredVersion(const std::filesystem::path& folder);

    // cpuAndNeuralEngine with low-precision GPU accumulation.
    static std::shared_ptr<platform::coreml::MLModelConfiguration> defaultConfiguration();
    // cpuAndNeuralEngine, or cpuOnly when the environment holds CI; GPU accumulation as asked.
    static std::shared_ptr<platform::coreml::MLModelConfiguration> optimizedConfiguration(bool enableFP16 = true);
    static platform::coreml::MLPredictionOptions optimizedPredictionOptions() { return {}; }

    // The default bundle folder of a version: the models root joined with its folder name.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    using LoadOptions = AsrModelsLoadOptions;

    // The bundle of `version` into `to` (none: its default folder); `to` names the bundle folder
    // through repoPath(). Not forced, a complete bundle is returned at once; forced, the bundle
    // folder is deleted first (never the folder the caller named when it is another one). Every
    // file is fetched and loaded once through the hub, then a missing vocabulary is fetched.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to, bool force,
                                          AsrModelVersion version, const LoadOptions& options = {});
    // Loads the bundle named by `folder` through the hub, one file at a time with its compute
    // units; a broken file is purged and fetched again once (not offline, cancelled or on a
    // transient fault). Throws AsrModelsError, the hub's errors and model errors.
    static AsrModels load(const std::filesystem::path& folder, AsrModelVersion version,
                          const LoadOptions& options = {});
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to, AsrModelVersion version,
                                     const LoadOptions& options = {});
    // From the version's default folder, precision int8.
    static AsrModels loadFromCache(AsrModelVersion version, LoadOptions options = {});
    // v3, precision int8, from `folder` or the default folder.
    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& folder, LoadOptions options = {});
    // Loads the files directly in `folder`, without the network and without deleting anything;
    // the vocabulary must hold every id below the blank id.
    static AsrModels loadLocal(const std::filesystem::path& folder, AsrModelVersion version,
                               const LoadOptions& options = {});

    // Every required model folder and the vocabulary exist in the bundle folder of `folder`, in
    // the hub's file system.
    static bool modelsExist(const std::filesystem::path& folder, AsrModelVersion version,
                            ParakeetEncoderPrecision precision, const ModelHub& hub = ModelHub::standard());
    // The same for the version inferred from the path (v3 when none), precision int8.
    static bool modelsExist(const std::filesystem::path& folder, const ModelHub& hub = ModelHub::standard());
    // Whether every model of the hub's cached bundle loads on the CPU; never throws, never deletes.
    static bool isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision,
                             const ModelHub& hub = ModelHub::standard());
    // Fetches the vocabulary file from the hub when the bundle folder of `targetDir` lacks it.
    static void
    ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision precision,
                               const std::filesystem::path& targetDir,
                               const platform::CancellationToken& cancellation = platform::CancellationToken::none());
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown(<raw value>)".
std::string computeUnitsName(platform::coreml::MLComputeUnits units);

} // namespace norvox
