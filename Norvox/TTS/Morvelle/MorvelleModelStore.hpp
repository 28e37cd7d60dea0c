#pragma once

#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneVocab.hpp"
#include "Norvox/TTS/Morvelle/MorvelleVariant.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLComputeUnits.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace norvox {

// Owns the three Morvelle assets of one variant: the text model, the acoustic model and the
// phoneme vocabulary. loadIfNeeded() refuses compute units that would put the models' LSTMs on
// the GPU, downloads the variant's folder when a file is missing and loads all three; a bundle
// that fails to load is reported, never deleted or fetched again.
// Thread safety: every operation holds the store's lock, so they run one at a time; the models
// and vocabulary handed out are shared and may be used by any thread.
class MorvelleModelStore {
public:
    struct Models {
        std::shared_ptr<platform::coreml::MLModel> text;
        std::shared_ptr<platform::coreml::MLModel> acoustic;
    };

    // `directory`: the models root (none: the speech-synthesis cache + "Models"). Loads nothing.
    MorvelleModelStore(const ModelHub& hub, MorvelleVariant variant, std::optional<std::filesystem::path> directory,
                       platform::coreml::MLComputeUnits computeUnits);

    // Returns at once when loaded; otherwise checks the units, ensures the files and loads them.
    // A cancelled token ends a download or a load as MorvelleError::downloadFailed or the
    // runtime's cancellation.
    void loadIfNeeded(const platform::CancellationToken& token = platform::CancellationToken::none());
    // Both models; MorvelleError::notInitialized unless both are loaded.
    Models models() const;
    // The vocabulary; notInitialized unless it is loaded.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    // True when both models are loaded (the vocabulary is not considered).
    bool hasModels() const;
    // Drops both models and the vocabulary.
    void unload();

    MorvelleVariant variant() const { return variant_; }

private:
    std::filesystem::path ensureModels(const platform::CancellationToken& token) const;

    const ModelHub& hub_;
    const MorvelleVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const platform::coreml::MLComputeUnits computeUnits_;

    mutable std::mutex mutex_; // guards everything below
    std::shared_ptr<platform::coreml::MLModel> textModel_;
    std::shared_ptr<platform::coreml::MLModel> acousticModel_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
};

} // namespace norvox
