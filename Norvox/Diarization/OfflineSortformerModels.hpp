#pragma once

#include "Norvox/Diarization/OfflineSortformerConfig.hpp"
#include "Norvox/Hub/ModelLoadOptions.hpp"
#include "platform/coreml/MLComputeUnits.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// The loaded whole-file Sortformer model with its two input arrays, "mel" [1, 128, 3072]
// (band-major, 64-byte aligned) and "mel_length" [1], which every window reuses.
// Thread safety: runOffline fills the shared input arrays, so one call at a time (the
// diarizer's lock serialises them); copies share the model and the arrays.
class OfflineSortformerModels {
public:
    // Allocates the input arrays; an allocation failure is thrown.
    OfflineSortformerModels(OfflineSortformerConfig config, std::shared_ptr<const platform::coreml::MLModel> main,
                            double compilationDuration);

    // The model at a local path, compiled first unless it is a compiled ".mlmodelc" folder;
    // compile and load errors are thrown.
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        platform::coreml::MLComputeUnits computeUnits);
    // ModelNames::Sortformer::offlineBundle(config.precision) of Repo::sortformer, downloaded into
    // `cacheDirectory` (default: the package's models folder) when needed, with one purge and
    // fresh download after a failed load (not offline, for a cancellation or a transient network
    // error). Download and load errors are thrown; SortformerError(modelLoadFailed) when the
    // load gives no model of that name. The options' variant is set here.
    static OfflineSortformerModels loadFromHub(const OfflineSortformerConfig& config,
                                               const std::optional<std::filesystem::path>& cacheDirectory,
                                               platform::coreml::MLComputeUnits computeUnits,
                                               ModelLoadOptions options = {});

    // Runs one window: `melTimeMajor` holds at least min(validMelFrames, 3072) frames of 128
    // values, frame after frame; frames from validMelFrames on are zero in the model input.
    // Returns "speaker_preds" in logical order. Prediction errors are thrown;
    // SortformerError(inferenceFailed) "Missing speaker_preds" when the output is absent or not
    // a floating-point array.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames);

    const OfflineSortformerConfig& config() const { return config_; }
    const std::shared_ptr<const platform::coreml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; } // seconds spent loading

private:
    OfflineSortformerConfig config_;
    std::shared_ptr<const platform::coreml::MLModel> mainModel_;
    double compilationDuration_;
    std::shared_ptr<platform::coreml::MLMultiArray> melArray_;       // [1, melFeatures, windowMelFrames]
    std::shared_ptr<platform::coreml::MLMultiArray> melLengthArray_; // [1], int32
};

} // namespace norvox
