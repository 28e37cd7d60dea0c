#pragma once

#include "Norvox/Diarization/LSEEND/LSEENDInput.hpp"
#include "Norvox/Diarization/LSEEND/LSEENDMetadata.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames+Diarization.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::coreml {
class MLModel;
}

namespace norvox {

// One loaded LS-EEND model and the geometry its metadata declares. Thread-safe: the model is
// immutable after loading and a lock serialises every prediction with the readback of its
// probabilities, so a model may be shared by several streams.
class LSEENDModel {
public:
    // Loads the compiled model at `modelURL` and decodes the "config" JSON of its creator-defined
    // metadata (LSEENDMetadata::decode). Load errors are the runtime's; a bundle without "config"
    // throws LSEENDError::initializationFailed "No `config` found in model metadata".
    LSEENDModel(const std::filesystem::path& modelURL, platform::coreml::MLComputeUnits computeUnits);
    LSEENDModel(const LSEENDModel&) = delete;
    LSEENDModel& operator=(const LSEENDModel&) = delete;

    // The bundle of a variant and step below `cacheDirectory` (none: the package's model cache),
    // downloaded from the hub into the repository's folder when it is missing; the progress
    // handler follows the download. Download errors are thrown unchanged; a bundle still missing
    // afterwards throws LSEENDError::initializationFailed.
    static std::shared_ptr<LSEENDModel>
    loadFromHuggingFace(ModelNames::LSEEND::Variant variant = ModelNames::LSEEND::defaultVariant,
                        ModelNames::LSEEND::StepSize stepSize = ModelNames::LSEEND::defaultStep,
                        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::cpuOnly,
                        const ProgressHandler& progressHandler = {}, const ModelHub& hub = ModelHub::standard());

    // One chunk: runs the model on the input (its state advances in place) and returns the
    // probabilities of the frames after its warm-up, frame-major, maxSpeakers per frame, read
    // from the input's probability tensor through its strides. Prediction errors are thrown
    // unchanged; a probability tensor whose innermost stride is not 1 throws
    // LSEENDError::inferenceFailed.
    std::vector<float> predict(LSEENDInput& input) const;

    const LSEENDMetadata& metadata() const { return metadata_; }

private:
    std::shared_ptr<platform::coreml::MLModel> model_;
    LSEENDMetadata metadata_;
    mutable std::mutex lock_; // serialises predictions and their readback
};

} // namespace norvox
