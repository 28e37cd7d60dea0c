#pragma once

#include "Norvox/TTS/PocketTTS/SentencePieceTokenizer.hpp"

#include <optional>
#include <vector>

namespace norvox {

// A language pack's constants: the BOS latent, the text embedding table and the tokenizer.
// A plain value; const use is thread-safe.
struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;                  // exactly latentDim values
    std::vector<float> textEmbedTable;                // rows of embeddingDim values, one per token id
    SentencePieceTokenizer tokenizer;                 // from "tokenizer.model"
    std::optional<std::vector<float>> bosBeforeVoice; // embeddingDim values, when the pack ships them
};

} // namespace norvox
