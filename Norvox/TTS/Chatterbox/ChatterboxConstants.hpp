#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvox {

// The fixed numbers of the multilingual Chatterbox engine: audio rate, the window and cache sizes
// of its transformer, its special tokens, the recommended sampling values and the languages it
// speaks. Compile-time constants only; safe from any thread.
struct ChatterboxConstants {
    ChatterboxConstants() = delete;

    static constexpr int sampleRate = 24000;         // output rate (Hz)
    static constexpr int samplesPerMelFrame = 480;   // output samples per vocoder mel frame
    static constexpr int melBins = 80;               // channels of one mel frame
    static constexpr int prefillLength = 256;        // rows of the prefill model's input window
    static constexpr int maxContext = 1024;          // positions of the decoder's key/value cache
    static constexpr int hiddenSize = 1024;          // width of one embedding row
    static constexpr int layerCount = 30;            // transformer layers, one key and one value cache each
    static constexpr int kvHeads = 16;               // key/value heads per layer
    static constexpr int headDim = 64;               // width of one head
    static constexpr int condLength = 34;            // conditioning rows of the default voice
    static constexpr int textVocabSize = 2454;       // rows a text embedding table has at least
    static constexpr int startTextToken = 255;       // placed before the text tokens
    static constexpr int stopTextToken = 0;          // placed after the text tokens
    static constexpr int startSpeechToken = 6561;    // first speech token fed to the decoder
    static constexpr int stopSpeechToken = 6562;     // the speech token that ends generation
    static constexpr int speechVocabSize = 6561;     // speech tokens below this id encode audio
    static constexpr int outputVocabSize = 8194;     // length of one row of decoder logits
    static constexpr int flowTokenBucket = 500;      // token length of the flow model's input
    static constexpr int melFrameBucket = 1000;      // mel-frame length of the vocoder's input
    static constexpr int hiftHarmonics = 9;          // harmonics of the vocoder's source
    static constexpr float cfgWeight = 0.5f;         // recommended classifier-free guidance weight
    static constexpr float temperature = 0.8f;       // recommended sampling temperature
    static constexpr float repetitionPenalty = 2.0f; // recommended repetition penalty
    static constexpr float minP = 0.05f;             // recommended min-p threshold
    static constexpr float topP = 1.0f;              // recommended nucleus mass
    static constexpr int maxNewTokens = 1000;        // most tokens drawn for one request
    static constexpr std::string_view defaultLanguage = "en";
    static constexpr std::string_view defaultVoice = "default"; // the voice of "tables/voice-default.safetensors"

    // Ascending ISO 639-1 codes, lower case.
    static constexpr std::array<std::string_view, 18> supportedLanguages{
        "ar", "da", "de", "el", "en", "es", "fi", "fr", "hi", "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
    // Languages of the model that need text preprocessing this engine lacks; for callers only.
    static constexpr std::array<std::string_view, 5> unsupportedLanguages{"zh", "ja", "he", "ko", "ru"};

    // Whether the lower-cased code is one of supportedLanguages.
    static bool isSupported(std::string_view language);
    // supportedLanguages joined with ", ".
    static std::string supportedLanguageList();
};

} // namespace norvox
