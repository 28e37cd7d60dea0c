#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsRequestOptions.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The public entry point of the PocketTTS engine: owns one model store, remembers a default
// voice, refuses synthesis before initialize() (and after cleanup()), and hands each request
// to the synthesis driver with the store bound, no seed (fresh noise every call) and its
// language; it also makes sessions and clones voices. Thread safety: any thread may call anything at any time; the
// manager guards only its own state, so syntheses run at once over the same store, each with its own generator.
class PocketTtsManager {
public:
    using Options = PocketTtsRequestOptions;

    // Makes the store (nothing is loaded); `directory` stands for the speech-synthesis cache root.
    PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                     PocketTtsLanguage language = PocketTtsLanguage::english,
                     std::optional<std::filesystem::path> directory = std::nullopt,
                     PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                     PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                     PocketTtsComputeUnits computeUnits = PocketTtsComputeUnits::defaults(),
                     const ModelHub& hub = ModelHub::standard());

    bool isAvailable() const;
    PocketTtsLanguage language() const { return language_; }

    // Loads the models, downloading them on first use; a failure (a cancellation through `token`
    // too) leaves the manager as it was.
    void initialize(const platform::CancellationToken& token = platform::CancellationToken::none());

    // Whole-text synthesis: the WAV bytes, or the whole result. No voice: the default voice.
    std::vector<std::uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                         const Options& options = {}, bool deEss = false);
    std::vector<std::uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voice,
                                         const Options& options = {}, bool deEss = false);
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(std::string_view text,
                                                             const std::optional<std::string>& voice = std::nullopt,
                                                             const Options& options = {}, bool deEss = false);

    // The frames as they are decoded; never de-essed.
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(std::string_view text,
                                                          const std::optional<std::string>& voice = std::nullopt,
                                                          const Options& options = {});
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voice,
                                                          const Options& options = {});

    // Writes the WAV bytes of a whole-text synthesis to `outputFile`, replacing it atomically
    // once the audio exists: a failing call leaves a file already there untouched.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& outputFile,
                          const std::optional<std::string>& voice = std::nullopt, const Options& options = {},
                          bool deEss = false);

    // A started session (see PocketTtsSession); no voice: the current default. The seed
    // reaches the session unchanged; none draws fresh noise.
    std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voice,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);

    // Voice cloning; none of it needs initialize(). Whether a Mimi encoder lies on disk for the
    // loaded pack (nothing is loaded or fetched).
    bool isVoiceCloningAvailable() const;
    // A voice from an audio file or from 24 kHz mono samples; loads the encoder first.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& voiceFile);
    // Clones from the audio file and saves the voice file.
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& voiceFile);
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& voiceFile);

    void setDefaultVoice(std::string voice);
    // Back to the uninitialised state; the store keeps its models.
    void cleanup();

private:
    // Throws PocketTTSError (modelNotFound) before initialize().
    void requireInitialized() const;
    std::string voiceOrDefault(const std::optional<std::string>& voice) const;
    PocketTtsSynthesizer::SynthesisOptions synthesisOptions(const Options& options) const;
    std::shared_ptr<PocketTtsSession> buildSession(const PocketTtsVoiceData& voice, float temperature,
                                                   std::optional<std::uint64_t> seed);

    AppLogger logger_ = TtsEngineLoggers::loggerFor("PocketTtsManager");
    PocketTtsModelStore modelStore_;
    PocketTtsLanguage language_;
    const ModelHub& hub_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;   // guarded by mutex_
    bool isInitialized_ = false; // guarded by mutex_
};

} // namespace norvox
