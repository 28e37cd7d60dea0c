/*
 * Fronts the model store for speech synthesis, sessions and voice cloning. Calls that synthesize
 * or open a session first check the initialized flag, settle on a voice, and then run the
 * synthesizer inside withModelStore, which hands them the context they need. Cloning goes to the
 * store without that check, and saving or loading a voice file uses only the hub's file system.
 * The mutex guards the flag and the default voice, and is held just long enough to read or write
 * them, not during loading or synthesis.
 */
#include "Norvox/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Norvox/TTS/PocketTTS/PocketTTSError.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"
#include "platform/core/Files.hpp"

namespace norvox {

namespace synth = PocketTtsSynthesizer;

// The language given to the store is also kept here, since each synthesis and session passes it on
// and it has to match the loaded pack.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<std::filesystem::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits,
                                   const ModelHub& hub)
    : modelStore_(language, std::move(directory), precision, placement, computeUnits, hub), language_(language),
      hub_(hub), defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
    const std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize(const platform::CancellationToken& token) {
    // Loading comes before the flag and outside the lock: a load that throws leaves the flag as it
    // was, and isAvailable does not wait for a load in progress.
    modelStore_.loadIfNeeded(token); // the store serialises loads itself
    {
        const std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

// A check at entry only. The lock is released on return, so a cleanup that follows does not stop a
// call already past this point.
void PocketTtsManager::requireInitialized() const {
    const std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Returns a copy made under the lock, so a later setDefaultVoice does not change a call that has
// already picked its voice.
std::string PocketTtsManager::voiceOrDefault(const std::optional<std::string>& voice) const {
    if (voice) return *voice;
    const std::lock_guard lock(mutex_);
    return defaultVoice_;
}

synth::SynthesisOptions PocketTtsManager::synthesisOptions(const Options& options) const {
    return {.temperature = options.temperature,
            .seed = std::nullopt,
            .maxTokensPerChunk = options.maxTokensPerChunk,
            .language = language_};
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       const Options& options, bool deEss) {
    return synthesizeDetailed(text, voice, options, deEss).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voice,
                                                       const Options& options, bool deEss) {
    requireInitialized();
    return synth::withModelStore(modelStore_,
                                 [&](const synth::Context& context) {
                                     return synth::synthesize(context, text, voice, synthesisOptions(options), deEss);
                                 })
        .audio;
}

synth::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text,
                                                            const std::optional<std::string>& voice,
                                                            const Options& options, bool deEss) {
    requireInitialized();
    // Resolved before entering the store, so this object's mutex is not held while the synthesizer
    // runs.
    const auto name = voiceOrDefault(voice);
    return synth::withModelStore(modelStore_, [&](const synth::Context& context) {
        return synth::synthesize(context, text, name, synthesisOptions(options), deEss);
    });
}

// Hands back the reading end of the frame channel instead of finished audio. De-essing is not
// offered here, unlike in the calls that return the whole result.
synth::FrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const std::optional<std::string>& voice,
                                                         const Options& options) {
    requireInitialized();
    const auto name = voiceOrDefault(voice);
    return synth::withModelStore(modelStore_, [&](const synth::Context& context) {
        return synth::synthesizeStreaming(context, text, name, synthesisOptions(options));
    });
}

synth::FrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voice,
                                                         const Options& options) {
    requireInitialized();
    return synth::withModelStore(modelStore_, [&](const synth::Context& context) {
        return synth::synthesizeStreaming(context, text, voice, synthesisOptions(options));
    });
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const std::filesystem::path& outputFile,
                                        const std::optional<std::string>& voice, const Options& options, bool deEss) {
    // The whole audio is made before the file is touched, so a failed synthesis leaves an existing
    // file as it was. The initialized check happens inside this call.
    const auto audio = synthesize(text, voice, options, deEss);
    platform::files::writeAtomically(hub_.fileSystem(), outputFile, std::as_bytes(std::span(audio)));
    // Logs the file name alone, without its folder.
    logger_.notice("Saved synthesized audio to: " + outputFile.filename().string());
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                float temperature, std::optional<std::uint64_t> seed) {
    requireInitialized();
    // Turns the name into voice data first, so that both overloads share buildSession.
    const auto voiceData = modelStore_.voiceData(voiceOrDefault(voice));
    return buildSession(voiceData, temperature, seed);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voice, float temperature,
                                                                std::optional<std::uint64_t> seed) {
    requireInitialized();
    return buildSession(voice, temperature, seed);
}

// Does not check the flag itself; both makeSession overloads do so before calling it.
std::shared_ptr<PocketTtsSession> PocketTtsManager::buildSession(const PocketTtsVoiceData& voice, float temperature,
                                                                 std::optional<std::uint64_t> seed) {
    return synth::withModelStore(modelStore_, [&](const synth::Context& context) {
        return synth::makeSession(context, voice, temperature, seed, language_);
    });
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_.isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile) {
    // Cloning loads its encoder on demand, so it works without a prior initialize. The encoder has
    // to be loaded before the store is asked to clone.
    modelStore_.loadMimiEncoderIfNeeded();
    return modelStore_.cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
    modelStore_.loadMimiEncoderIfNeeded();
    return modelStore_.cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& voiceFile) {
    PocketTtsVoiceCloner::saveVoice(hub_.fileSystem(), voice, voiceFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& audioFile,
                                                      const std::filesystem::path& voiceFile) {
    // The voice is returned only after it has been saved; if saving throws, the caller gets no
    // voice and must clone again.
    auto voice = cloneVoice(audioFile);
    saveClonedVoice(voice, voiceFile);
    return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& voiceFile) {
    return PocketTtsVoiceCloner::loadVoice(hub_.fileSystem(), voiceFile);
}

// Affects calls that look up the default afterwards; those that already copied the old name keep
// it.
void PocketTtsManager::setDefaultVoice(std::string voice) {
    const std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// Clears only the flag and leaves modelStore_ alone. Synthesis and new sessions are then refused
// until initialize succeeds again, while cloning and voice files keep working.
void PocketTtsManager::cleanup() {
    const std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

} // namespace norvox
