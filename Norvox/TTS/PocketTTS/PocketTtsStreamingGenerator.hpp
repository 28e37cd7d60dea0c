#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsConditioningModels.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace norvox::PocketTtsSynthesizer {

// The generation state of one streaming synthesis: the voice, the planned chunks, the models
// and the state that runs from chunk to chunk (Mimi decoder state and noise generator). Each
// chunk is conditioned afresh on voice and text. Made by the set-up and then owned by its
// producer alone: not synchronised, generate() runs once, on the producer's thread.
class StreamingGenerator {
public:
    using Conditioning = ConditioningModels;

    StreamingGenerator(std::shared_ptr<const PocketTtsConstantsBundle> constants, PocketTtsVoiceData voiceData,
                       std::vector<TextChunk> chunks, Conditioning conditioning, FrameModels frameModels,
                       MimiState mimiState, SeededRNG rng, float temperature, PocketTtsLanguage language);

    // Generates every chunk in order into `frames` and ends it: normally after the last chunk
    // or on cancellation of `token`, with the error of a failing chunk otherwise. Never throws.
    void generate(FrameChannel& frames, const platform::CancellationToken& token);

private:
    ChunkEnd generateChunk(std::size_t index, FrameChannel& frames, const platform::CancellationToken& token);

    std::shared_ptr<const PocketTtsConstantsBundle> constants_; // shared with the store; never null
    PocketTtsVoiceData voiceData_;
    std::vector<TextChunk> chunks_;
    Conditioning conditioning_;
    FrameModels frameModels_;
    MimiState mimiState_;
    SeededRNG rng_;
    std::int64_t chunkCount_;
    float temperature_;
    PocketTtsLanguage language_;
};

} // namespace norvox::PocketTtsSynthesizer
