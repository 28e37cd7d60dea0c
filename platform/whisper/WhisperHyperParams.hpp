#pragma once

#include <cstdint>

namespace platform::whisper {

// The eleven numbers at the head of a model file, in file order.
struct WhisperHyperParams {
    std::int32_t nVocab = 0;      // tokens, special tokens included
    std::int32_t nAudioCtx = 0;   // encoder positions (half the mel frames of a window)
    std::int32_t nAudioState = 0; // encoder width
    std::int32_t nAudioHead = 0;  // encoder attention heads
    std::int32_t nAudioLayer = 0; // encoder blocks
    std::int32_t nTextCtx = 0;    // decoder positions
    std::int32_t nTextState = 0;  // decoder width
    std::int32_t nTextHead = 0;   // decoder attention heads
    std::int32_t nTextLayer = 0;  // decoder blocks
    std::int32_t nMels = 0;       // mel bins
    std::int32_t ftype = 0;       // element type the converter chose (informational)
};

} // namespace platform::whisper
