#pragma once

#include "tests/support/TinyWhisperModel.hpp"

#include <functional>
#include <span>
#include <vector>

// A plain, obviously-correct forward pass in double precision over the values the writer
// put in the file (after rounding or quantization), for comparison with the optimised
// runtime. No caches, no BLAS: every value is computed from its definition. Like the runtime,
// the decoder's attention reads its keys and values rounded to float16.
namespace reference {

using Matrix = std::vector<double>; // row-major

// Log-mel frames (rows of nMels) of the samples followed by `padding` zeros.
Matrix logMel(const testsupport::TinyWhisperModel& model, std::span<const float> samples, std::size_t padding);
// Encoder output (nAudioCtx rows of nAudioState) of 2 * nAudioCtx mel frames.
Matrix encode(const testsupport::TinyWhisperModel& model, const float* mel);
// Logits after the last of `tokens`, recomputing the whole sequence.
std::vector<double> logits(const testsupport::TinyWhisperModel& model, const Matrix& encoded,
                           const std::vector<int>& tokens);

struct Greedy {
    std::vector<int> tokens;       // sampled text tokens, without the end token
    double smallestMargin = 1e300; // smallest gap between the best and second-best allowed logit
};
// Greedy decoding after `prompt`: `allowed(token, step)` says which tokens may be chosen;
// stops at `eot` or after `limit` tokens.
Greedy greedy(const testsupport::TinyWhisperModel& model, const Matrix& encoded, const std::vector<int>& prompt,
              int eot, int limit, const std::function<bool(int token, int step)>& allowed);

} // namespace reference
