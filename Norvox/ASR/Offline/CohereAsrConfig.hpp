#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace norvox {

// The fixed numbers of the Cohere recognizer: model dimensions, front-end values, special
// token ids and the fourteen recognition languages with their decoder prompts (no instances).
struct CohereAsrConfig {
    CohereAsrConfig() = delete;

    static constexpr int sampleRate = 16000;           // samples per second of every input
    static constexpr float maxAudioSeconds = 35.0f;    // longest audio of one encoder pass (s)
    static constexpr int maxSamples = 560000;          // the same in samples; longer audio goes in windows
    static constexpr float chunkOverlapSeconds = 5.0f; // overlap of consecutive long-audio windows (s)
    static constexpr float chunkHopSeconds = 30.0f;    // distance of consecutive window starts (s)
    static constexpr int vocabSize = 16384;            // tokens of the vocabulary
    static constexpr int encoderHiddenSize = 1280;     // width of an encoder frame
    static constexpr int decoderHiddenSize = 1024;     // width of the decoder state (8 heads × 128)
    static constexpr int numEncoderLayers = 48;        // encoder depth
    static constexpr int numDecoderLayers = 8;         // decoder layers: one key and one value cache each
    static constexpr int numDecoderHeads = 8;          // decoder heads, axis 1 of a cache
    static constexpr int headDim = 128;                // width of one head, axis 3 of a cache
    static constexpr int maxSeqLen = 108;              // decoder positions of a cache: prompt plus tokens
    static constexpr int numMelBins = 128;             // mel bands the encoder takes

    // The front-end values of the model.
    struct MelSpec {
        static constexpr int nFFT = 512;
        static constexpr int hopLength = 160; // 10 ms
        static constexpr int nMels = 128;
        static constexpr float fMin = 0.0f;    // Hz
        static constexpr float fMax = 8000.0f; // Hz
        static constexpr float preemphasis = 0.97f;
    };

    // Token ids with a fixed meaning; ids up to startToken never reach the text.
    struct SpecialTokens {
        static constexpr std::int32_t unkToken = 0;
        static constexpr std::int32_t noSpeechToken = 1;
        static constexpr std::int32_t padToken = 2;
        static constexpr std::int32_t eosToken = 3;
        static constexpr std::int32_t startToken = 4;
        static constexpr std::int32_t pnc = 5;
        static constexpr std::int32_t startOfContext = 7;
        static constexpr std::int32_t noitn = 9;
        static constexpr std::int32_t notimestamp = 11;
        static constexpr std::int32_t nodiarize = 13;
        static constexpr std::int32_t emoUndefined = 16;
        static constexpr std::int32_t wordBoundary = 13764;
    };

    enum class Language {
        english,
        french,
        german,
        spanish,
        italian,
        portuguese,
        dutch,
        polish,
        greek,
        arabic,
        japanese,
        chinese,
        vietnamese,
        korean
    };
    static const std::array<Language, 14> allLanguages;
};

std::string_view rawValue(CohereAsrConfig::Language language);
std::string_view englishName(CohereAsrConfig::Language language);
std::int32_t tokenId(CohereAsrConfig::Language language);
// The ten-id decoder prompt of a language, a new array on each call.
std::vector<std::int32_t> promptSequence(CohereAsrConfig::Language language);
// The language whose raw value is exactly `text` ("en", "el", ...).
std::optional<CohereAsrConfig::Language> cohereLanguageFromRawValue(std::string_view text);

} // namespace norvox
