#pragma once

#include <string_view>

namespace norvox {

// The fixed numbers of the PocketTTS engine: audio format, model widths, the key-value cache
// and chunk budgets, and the frame counts of the generation loop. Values only; thread-safe.
namespace PocketTtsConstants {

inline constexpr int audioSampleRate = 24000;       // output sample rate, Hz
inline constexpr int samplesPerFrame = 1920;        // samples the Mimi decoder yields per 80 ms latent frame
inline constexpr int latentDim = 32;                // values in one latent frame and in the BOS embedding
inline constexpr int transformerDim = 1024;         // width of the flow-LM transformer output
inline constexpr int vocabSize = 4001;              // rows of the text embedding table
inline constexpr int embeddingDim = 1024;           // width of one text embedding row
inline constexpr int numLsdSteps = 8;               // steps of the flow decoder
inline constexpr int condPrefillMaxTokens = 256;    // conditioning positions per prefill call
inline constexpr int kvCacheMaxLen = 512;           // key-value cache capacity, positions
inline constexpr int maxTokensPerChunk = 512;       // upper bound of one chunk's token budget
inline constexpr int preferredTokensPerChunk = 50;  // preferred chunk size, tokens
inline constexpr float temperature = 0.7F;          // default flow-decoding temperature
inline constexpr float eosThreshold = -4.0F;        // end-of-speech logit threshold
inline constexpr int extraFramesAfterDetection = 2; // frames generated after end of speech
inline constexpr int shortTextWordThreshold = 5;    // below this many words a text is short
inline constexpr int shortTextPadFrames = 3;        // extra frames after end of speech, short text
inline constexpr int longTextExtraFrames = 1;       // extra frames after end of speech, other text
inline constexpr int voicePromptLength = 125;       // most frames of a stored audio-prompt voice
inline constexpr std::string_view defaultVoice = "alba";
inline constexpr std::string_view defaultModelsSubdirectory = "Models"; // under the synthesis cache root

} // namespace PocketTtsConstants
} // namespace norvox
