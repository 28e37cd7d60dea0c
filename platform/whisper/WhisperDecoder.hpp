#pragma once

#include "platform/whisper/WhisperModel.hpp"

#include <span>
#include <vector>

namespace platform::whisper {

// The text decoder over one encoded window: token plus learned position embeddings,
// pre-norm blocks of masked self-attention (with a key/value cache, so each call only
// computes the new tokens), cross-attention over the encoder output and an MLP; the
// logits come from the final norm times the token embedding. One sequence at a time;
// not thread-safe.
class WhisperDecoder {
public:
    // `encoded`: nAudioCtx rows of nAudioState (the encoder's output); copied into the
    // cross-attention keys and values.
    WhisperDecoder(const WhisperModel& model, const std::vector<float>& encoded);

    // Starts a new sequence over the same window.
    void reset() { position_ = 0; }
    int position() const { return position_; }
    // Room left in the decoder context.
    int remaining() const { return model_.hparams().nTextCtx - position_; }

    // Appends tokens (at most remaining()) and returns the logits after the last one.
    std::span<const float> decode(std::span<const int> tokens);

private:
    const WhisperModel& model_;
    int position_ = 0;
    std::vector<std::vector<float>> selfKeys_, selfValues_, crossKeys_, crossValues_;
    std::vector<float> logits_, scratch_;
};

} // namespace platform::whisper
