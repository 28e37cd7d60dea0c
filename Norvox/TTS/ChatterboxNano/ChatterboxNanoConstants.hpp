#pragma once

#include <cstdint>
#include <string_view>

namespace norvox {

// The fixed numbers of the Chatterbox Nano engine: its transformer's window and cache, its
// tokens and the default sampling settings. Compile-time constants; safe from any thread.
struct ChatterboxNanoConstants {
    ChatterboxNanoConstants() = delete;

    static constexpr int sampleRate = 24000;         // output rate (Hz)
    static constexpr int samplesPerMelFrame = 480;   // vocoder samples per mel frame
    static constexpr int prefillLength = 512;        // rows of the prefill window
    static constexpr int maxContext = 1536;          // positions of the decode state
    static constexpr int hiddenSize = 768;           // width of one embedding row
    static constexpr int layerCount = 12;            // transformer layers
    static constexpr int kvHeads = 12;               // key/value heads per layer
    static constexpr int headDim = 64;               // width of one head
    static constexpr int textVocabSize = 50276;      // rows a text table has at least
    static constexpr int speechVocabSize = 6561;     // speech tokens proper, 0 ... 6560
    static constexpr int startSpeechToken = 6561;    // opens speech generation
    static constexpr int stopSpeechToken = 6562;     // ends speech generation
    static constexpr int outputVocabSize = 6563;     // logits per step
    static constexpr int silenceToken = 4299;        // appended after generation
    static constexpr int silenceTokenCount = 3;      // how many are appended
    static constexpr int flowTokenBucket = 500;      // flow token slots, standard capacity
    static constexpr int melFrameBucket = 1000;      // mel-frame slots, standard capacity
    static constexpr int hiftHarmonics = 9;          // vocoder phase and noise channels
    static constexpr float temperature = 0.8f;       // default sampling temperature
    static constexpr int topK = 1000;                // default top-k
    static constexpr float topP = 0.95f;             // default nucleus mass
    static constexpr float repetitionPenalty = 1.2f; // default repetition penalty
    static constexpr int maxNewTokens = 1000;        // most draws per utterance
    static constexpr std::string_view defaultVoice = "default";
    static constexpr std::int64_t layerElements = std::int64_t{kvHeads} * maxContext * headDim; // 1,179,648
};

} // namespace norvox
