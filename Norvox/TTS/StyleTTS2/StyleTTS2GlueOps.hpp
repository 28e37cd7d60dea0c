#pragma once

#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <span>
#include <vector>

// The CPU work between the StyleTTS2 model stages: duration rounding, the token-to-frame
// alignment and its product, a transpose, the one-frame shift and the style blend. Feature maps
// are flat row-major float arrays (element (r, c) of a map with C columns at r * C + c). Every
// operation checks its sizes against its dimensions first: a mismatch throws
// StyleTTS2Error::invalidTensorShape naming the operation, never reads out of bounds.
// Pure functions; any thread may call them.
namespace norvox::StyleTTS2GlueOps {

struct Alignment {
    std::vector<float> matrix; // N rows (tokens) × totalFrames columns
    std::int64_t totalFrames = 0;
};

struct BlendedStyle {
    std::vector<float> ref128; // acoustic style
    std::vector<float> s128;   // prosodic style
};

// One frame count per token from logits [1, T, C]: the sum of the bins' sigmoids rounded half
// away from zero, at least 1. Another rank, or a sum that is not finite, throws (stage
// "duration_logits").
std::vector<std::int64_t> roundDurations(const platform::coreml::MLMultiArray& logits);

// Row i holds ones in the columns of token i's frames. A negative duration, or more frames than a
// 32-bit signed integer counts, throws.
Alignment buildAlignmentMatrix(std::span<const std::int64_t> durations);

// features (channels × realN) times alignment (realN × totalFrames), one BLAS product.
std::vector<float> matmulAligned(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                                 std::span<const float> alignment, std::int64_t totalFrames);

// rows × cols in, cols × rows out.
std::vector<float> transposeLast2D(std::span<const float> input, std::int64_t rows, std::int64_t cols);

// Every channel row delayed by one frame, its first frame repeated.
std::vector<float> hifiganShift(std::span<const float> input, std::int64_t channels, std::int64_t frames);

// Mixes the predicted and reference style halves (256 values each): alpha weights the acoustic
// half, beta the prosodic half.
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta);

} // namespace norvox::StyleTTS2GlueOps
