#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Common/BucketedModels.hpp"
#include "Norvox/TTS/Common/CompiledModelLoader.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsTokenizer.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLComputeUnits.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace norvox {

// Owns the loaded LuxTTS models of one variant: the text encoder, the flow-matching decoder and
// the tokenizer, loaded together by loadIfNeeded(), and the two vocoders, each loaded on its
// first request. Files come from LuxTtsResourceDownloader; a bundle that fails to load is
// reported, never deleted or fetched again.
// Thread safety: every operation holds the store's lock, so they run one at a time; the models
// handed out are shared and may be used by any thread.
class LuxTtsModelStore {
public:
    // `directory`: the cache root (none: the speech-synthesis cache + "Models"); `variant`: the
    // repository folder of the encoder and decoder ("ane" or "gpu"); `computeUnitsOverride`:
    // when set, used for every model. Loads nothing.
    LuxTtsModelStore(const ModelHub& hub, std::optional<std::filesystem::path> directory, std::string variant,
                     std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride);

    // Makes sure the files are there, then loads encoder, decoder and tokenizer; returns at
    // once when the encoder is already loaded.
    void loadIfNeeded(const ProgressHandler& progressHandler = {},
                      const platform::CancellationToken& cancellation = platform::CancellationToken::none());
    // The loaded objects; LuxTtsError::notInitialized when absent.
    std::shared_ptr<platform::coreml::MLModel> textEncoder() const;
    std::shared_ptr<platform::coreml::MLModel> fmDecoder() const;
    std::shared_ptr<const LuxTtsTokenizer> tokenizer() const;
    // The vocoder for `bucket` (282: "Vocoder282", any other: "Vocoder555"), loaded on first
    // request and kept under that key; notInitialized before the files were first ensured.
    std::shared_ptr<platform::coreml::MLModel> vocoder(int bucket);
    // Drops every loaded object; the folder stays known, so vocoders can load again.
    void unload();

    const std::string& variant() const { return variant_; }
    // The compute units of the encoder and decoder, and of the vocoders.
    platform::coreml::MLComputeUnits encoderComputeUnits() const;
    platform::coreml::MLComputeUnits vocoderComputeUnits() const;

private:
    const ModelHub& hub_;
    const CompiledModelLoader loader_;
    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride_;

    mutable std::mutex mutex_; // guards everything below
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<platform::coreml::MLModel> textEncoder_;
    std::shared_ptr<platform::coreml::MLModel> fmDecoder_;
    BucketedModels<std::shared_ptr<platform::coreml::MLModel>> vocoders_;
    std::shared_ptr<const LuxTtsTokenizer> tokenizer_;
};

} // namespace norvox
