#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsStateModels.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "Norvox/TTS/PocketTTS/SeededRNG.hpp"
#include "platform/core/CancellationToken.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace norvox {

// The chunk generation of a state session, without its audio: the session's engine and voice
// snapshot, both made on the first chunk and kept, and per chunk the reset to the voice, the
// prefill of the text rows and the frame loop with its budget and end-of-speech tail. Each
// frame's latent goes to the caller, which decodes it (Mimi) and yields the audio frame. The
// noise comes from the caller's generator, so it carries over from chunk to chunk.
// Thread safety: one caller at a time (the session's worker).
class PocketTtsStateGenerator {
public:
    // One chunk of a text piece.
    struct Chunk {
        std::string_view text;      // the chunk's text as planned, before normalisation
        bool isMidSentence = false; // the chunk continues a sentence
        std::int64_t chunkIndex = 0;
    };
    // Receives each generated frame's latent and its step within the chunk, from 0.
    using FrameSink = std::function<void(std::span<const float> latent, std::int64_t frameIndex)>;

    // `logger` is the session's; the models are shared with the store.
    PocketTtsStateGenerator(PocketTtsStateModels models, PocketTtsVoiceData voice,
                            std::shared_ptr<const PocketTtsConstantsBundle> constants, float temperature,
                            PocketTtsLanguage language, AppLogger logger);

    // Generates one chunk, handing every frame to `sink`. Returns early, without error, when
    // `token` is cancelled before a step. Throws PocketTTSError for a system older than 15, bad
    // voice data (before any model call), a full cache and a chunk the cache cut short; engine
    // and model-runtime errors, and errors of `sink`, pass through.
    void generateChunk(const Chunk& chunk, SeededRNG& rng, const platform::CancellationToken& token,
                       const FrameSink& sink);

    // The engine, made on first use with the language's layer count.
    PocketTtsStateEngine& engine();
    // The voice as state buffers, made on first use: converted from its cache snapshot, else
    // prefilled from the BOS-before-voice row and its prompt frames, else all zeros.
    const PocketTtsStateEngine::Fp16Snapshot& voiceSnapshot(const platform::CancellationToken& token);

    // The 32 flow-decoder noise values of one frame, two draws per value from `rng`:
    // sqrt(temperature) × sqrt(−2 ln(u1 + 2^−149)) × cos(6.283185 × u2), u uniform on k / 2^24.
    static std::array<float, PocketTtsConstants::latentDim> drawNoise(float temperature, SeededRNG& rng);

private:
    // The prompt voice's rows, BOS-before-voice first; every size checked.
    std::vector<float> promptRows() const;

    PocketTtsStateModels models_;
    PocketTtsVoiceData voice_;
    std::shared_ptr<const PocketTtsConstantsBundle> constants_;
    float temperature_;
    PocketTtsLanguage language_;
    AppLogger logger_;
    std::unique_ptr<PocketTtsStateEngine> engine_;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> voiceSnapshot_;
};

} // namespace norvox
