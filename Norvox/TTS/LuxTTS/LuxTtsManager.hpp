#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/ResourceBundle.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsConstants.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsModelStore.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsSynthesisResult.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsSynthesizer.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace norvox {

// The LuxTTS engine: speech of a text in the voice of a short prompt recording (with its
// transcript), mono float samples at 48 kHz. A text that fits the models' fixed shapes is one
// pass; a longer one becomes a chain of balanced spans, each prompted by the audio of the one
// before, drawn again with another seed when it holds more pauses than its text allows, and
// crossfaded into one signal.
// Thread safety: any thread may call any operation. The loaded store and synthesizer are a
// snapshot taken under a short lock at the start of each call; the converter loads once.
class LuxTtsManager {
public:
    // The tuning values of a synthesis; the defaults are the engine's recommended ones.
    struct Options {
        float speed = LuxTtsConstants::defaultSpeed;                     // speaking rate: 1.0 normal, larger faster
        std::uint64_t seed = LuxTtsConstants::defaultSeed;               // noise seed of the first span
        std::int64_t maxRedraws = LuxTtsConstants::spuriousPauseRetries; // re-draws per span
        std::int64_t extraPauseAllowance = 0; // phoneme and token roads: pauses allowed beyond the text's
        platform::CancellationToken cancellation = platform::CancellationToken::none(); // tested before every pass
    };

    // `bundle`: where the converter's resources are; `directory`: the model cache root (none:
    // the speech-synthesis cache + "Models"); `variant`: "ane" or "gpu". Loads nothing.
    LuxTtsManager(const ModelHub& hub, ResourceBundle bundle, std::optional<std::filesystem::path> directory,
                  std::string variant,
                  std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);

    // A manager over `cacheDirectory`, initialised; its errors propagate.
    static std::unique_ptr<LuxTtsManager>
    downloadAndCreate(const ModelHub& hub, ResourceBundle bundle, std::optional<std::filesystem::path> cacheDirectory,
                      std::string variant,
                      std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);

    bool isAvailable() const;
    // Downloads what is missing and loads the models; returns at once when loaded.
    void initialize(const ProgressHandler& progressHandler = {},
                    const platform::CancellationToken& cancellation = platform::CancellationToken::none());
    // The converter, loaded on first call and kept.
    std::shared_ptr<const LuxTtsG2p> englishG2p();

    LuxTtsSynthesisResult synthesize(const std::string& text, const std::filesystem::path& promptAudio,
                                     const std::string& promptText, const Options& options);
    LuxTtsSynthesisResult synthesizePhonemes(const std::string& phonemes, const std::filesystem::path& promptAudio,
                                             const std::string& promptPhonemes, const Options& options);
    LuxTtsSynthesisResult synthesizeTokenIds(std::span<const std::int64_t> tokenIds,
                                             const std::filesystem::path& promptAudio,
                                             std::span<const std::int64_t> promptTokenIds, const Options& options);
    // Drops the models; the converter stays. initialize() may be called again.
    void cleanup();

private:
    struct Loaded {
        std::shared_ptr<LuxTtsModelStore> store;
        std::shared_ptr<const LuxTtsSynthesizer> synthesizer;
    };
    Loaded loaded() const;
    std::shared_ptr<const LuxTtsTokenizer> tokenizer() const;
    LuxTtsSynthesisResult synthesizeChain(std::span<const std::int64_t> tokenIds,
                                          const std::filesystem::path& promptAudio,
                                          std::span<const std::int64_t> promptTokenIds, const Options& options,
                                          const std::vector<double>& extraPausePositions);

    AppLogger logger_ = TtsEngineLoggers::loggerFor("LuxTtsManager");
    const ModelHub& hub_;
    const ResourceBundle bundle_;
    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<platform::coreml::MLComputeUnits> computeUnitsOverride_;

    std::mutex initializeMutex_;    // one initialize() or cleanup() at a time
    std::mutex g2pLoadMutex_;       // one load of the converter at a time
    mutable std::mutex stateMutex_; // guards loaded_ and g2p_
    Loaded loaded_;
    std::shared_ptr<const LuxTtsG2p> g2p_;
};

} // namespace norvox
