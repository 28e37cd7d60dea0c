#pragma once

#include "platform/accelerate/ComputePool.hpp"
#include "platform/whisper/RowKernels.hpp"
#include "platform/whisper/WhisperModel.hpp"

#include <vector>

namespace platform::whisper {

// The audio encoder: two kernel-3 convolutions (the second with stride 2) with GELU,
// the positional table from the file, pre-norm transformer blocks and a final norm.
// `mel` is 2 * nAudioCtx frames of nMels values; the result nAudioCtx rows of nAudioState.
// The work is split over `pool`; `kernels` run the GELU (another set than the fastest for
// tests). Stateless; safe from any thread.
std::vector<float> whisperEncode(const WhisperModel& model, const float* mel, accelerate::ComputePool& pool,
                                 const RowKernels& kernels = RowKernels::best());

} // namespace platform::whisper
