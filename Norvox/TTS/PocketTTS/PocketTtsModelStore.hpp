#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/PocketTtsModelPlacement.hpp"
#include "Norvox/Hub/PocketTtsPrecision.hpp"
#include "Norvox/TTS/Common/CompiledModelLoader.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsMimiKeys.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSpeakerProjection.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStateModels.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace norvox {

// Owns what one PocketTTS language pack needs at run time: the models of its placement, their
// cache keys, the constants, the voices asked for and, for voice cloning, the Mimi encoder and
// the speaker projection. loadIfNeeded() publishes the loaded set only once all of it loaded, so
// a failure leaves the store empty and the next call tries again. Thread safety: the pack, the
// voices and the encoder each load under a load lock of their own, so overlapping first calls
// load once and the later caller waits for that load; the state lock is held only to read or
// publish what was loaded, so no call waits for another's download, cloning or prediction. The
// models handed out may serve predictions on any thread.
class PocketTtsModelStore {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    // `directory` stands for the speech-synthesis cache root when given. Nothing is loaded.
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                        PocketTtsComputeUnits computeUnits, const ModelHub& hub = ModelHub::standard());

    // Downloads the pack when needed and loads it for the placement, unless already loaded.
    // Download, model-runtime, key-discovery and constants errors pass through; `aneState` on a
    // system older than 15 is PocketTTSError::processingFailed. A cancelled `token` stops the
    // download or the model load in progress and publishes nothing.
    void loadIfNeeded(const platform::CancellationToken& token = platform::CancellationToken::none());

    // The loaded pieces; PocketTTSError::modelNotFound when the placement has none or before a load.
    PocketTtsStateModels stateModels() const;
    Model condStep() const;
    Model condPrefill() const;
    bool hasCondPrefill() const;
    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    Model flowlmStep() const;
    Model flowDecoder() const;
    Model mimiDecoder() const;
    // The constants are shared, never copied: every synthesis and session holds the one bundle.
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    // The pack folder.
    std::filesystem::path repoDir() const;

    // The voice `voice`, read (and fetched when missing) once and then kept; a failure caches nothing.
    PocketTtsVoiceData voiceData(const std::string& voice);

    // Loads the encoder for voice cloning once: the pack's own, else the shared one; `token` as
    // for loadIfNeeded().
    void loadMimiEncoderIfNeeded(const platform::CancellationToken& token = platform::CancellationToken::none());
    Model mimiEncoder() const;
    // Whether an encoder lies on disk for the loaded pack; downloads nothing.
    bool isMimiEncoderAvailable() const;

    // A voice from an audio file or from 24 kHz mono samples, through the loaded encoder and,
    // with the shared encoder, the pack's speaker projection when both of its files are sound.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }
    PocketTtsModelPlacement placement() const { return placement_; }
    const PocketTtsComputeUnits& computeUnits() const { return computeUnits_; }
    // The file layer the store reads the pack through.
    platform::files::FileSystem& files() const { return hub_.fileSystem(); }

private:
    // Everything loadIfNeeded() publishes at once; never changed afterwards.
    struct Loaded {
        std::filesystem::path languageRoot;
        Model condPrefill; // also served as the conditioning step model
        Model flowlmStep;
        Model flowDecoder;
        Model mimiDecoder;
        std::optional<PocketTtsStateModels> stateModels;
        std::optional<PocketTtsLayerKeys> condLayerKeys;
        std::optional<PocketTtsLayerKeys> flowlmLayerKeys;
        std::optional<PocketTtsMimiKeys> mimiKeys;
        std::shared_ptr<const PocketTtsConstantsBundle> constants; // set last, before publishing
    };

    std::shared_ptr<const Loaded> loaded() const;
    // The model in `slot` of the loaded set; PocketTTSError::modelNotFound(`missing`) without one.
    Model loadedModel(Model Loaded::*slot, const char* missing) const;
    // The store's loader: its hub's file system, the runtime's own errors, `token`.
    CompiledModelLoader loader(const platform::CancellationToken& token) const;
    void loadStepModels(Loaded& loaded, const CompiledModelLoader& loader) const;
    void loadStatePipeline(Loaded& loaded, const CompiledModelLoader& loader) const;
    using Projection = std::shared_ptr<const PocketTtsVoiceCloner::SpeakerProjection>;
    // The loaded encoder and what a clone projects with: with the shared encoder the pack's
    // speaker projection, read once both of its files are sound; none otherwise.
    std::pair<Model, Projection> cloningInputs();
    std::optional<PocketTtsVoiceCloner::SpeakerProjection>
    loadSpeakerProjection(const std::filesystem::path& languageRoot) const;
    // The 32768 little-endian floats of `url`; none (with a warning when the size is wrong) otherwise.
    std::optional<std::vector<float>> loadFloatBin(const std::filesystem::path& url) const;

    AppLogger logger_;
    PocketTtsLanguage language_;
    std::optional<std::filesystem::path> directory_;
    PocketTtsPrecision precision_;
    PocketTtsModelPlacement placement_;
    PocketTtsComputeUnits computeUnits_;
    const ModelHub& hub_;
    // Each load lock is taken before lock_, never under it.
    std::mutex packLoadLock_;              // serialises loadIfNeeded()
    std::mutex voiceLoadLock_;             // serialises voice fetches
    std::mutex encoderLoadLock_;           // serialises the encoder's and the projection's loads
    mutable std::mutex lock_;              // the state below, never held across a download, load or prediction
    std::shared_ptr<const Loaded> loaded_; // guarded by lock_
    std::map<std::string, PocketTtsVoiceData> voiceCache_; // guarded by lock_
    Model mimiEncoder_;                                    // guarded by lock_
    bool mimiEncoderIsPackLocal_ = false;                  // guarded by lock_
    Projection speakerProjection_;                         // guarded by lock_
};

} // namespace norvox
