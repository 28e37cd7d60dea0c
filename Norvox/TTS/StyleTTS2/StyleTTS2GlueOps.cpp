/*
 * Turns duration logits into frame counts, the counts into a 0/1 alignment matrix, and multiplies
 * feature maps by that matrix to stretch them from tokens to frames. The remaining operations
 * rearrange or mix flat arrays for the stages around that product. A shared size check guards the
 * matrix operations, so their index arithmetic and the narrowing to 32-bit BLAS sizes stay in
 * range.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"

#include "Norvox/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"
#include "platform/accelerate/Gemm.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace norvox::StyleTTS2GlueOps {
namespace {

constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();

// Dimensions of at most int32 range whose product is `count` (the BLAS call takes 32-bit sizes).
void requireMatrix(const char* stage, std::span<const float> values, std::int64_t rows, std::int64_t cols,
                   const char* what) {
    // The range test comes first: negative sizes must not reach the unsigned casts, and two
    // factors of at most int32 range cannot overflow the 64-bit product.
    const bool inRange = rows >= 0 && cols >= 0 && rows <= int32Max && cols <= int32Max;
    if (!inRange || static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) != values.size()) {
        throw StyleTTS2Error::invalidTensorShape(
            stage, std::string(what) + " = " + std::to_string(rows) + " × " + std::to_string(cols) + " values",
            std::to_string(values.size()) + " values");
    }
}

} // namespace

std::vector<std::int64_t> roundDurations(const platform::coreml::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    // Only batch entry 0 is read below, so at least one must exist; further entries are ignored.
    if (shape.size() != 3 || shape[0] < 1) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", StyleTTS2MultiArray::describe(shape));
    }
    const auto tokens = shape[1];
    const auto bins = shape[2];
    std::vector<std::int64_t> durations;
    durations.reserve(static_cast<std::size_t>(tokens));
    for (std::int64_t i = 0; i < tokens; ++i) {
        float sum = 0.0f;
        for (std::int64_t j = 0; j < bins; ++j) {
            const auto x = static_cast<float>(logits.value({0, i, j}));
            // Each bin adds its sigmoid, a value from 0 to 1. Three logits of 0 give 1.5, which
            // rounds to 2 frames; strongly negative logits sum to nearly 0 and are raised to 1.
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        // A NaN logit would make the frame count undefined; refuse before converting.
        if (!std::isfinite(sum)) {
            throw StyleTTS2Error::invalidTensorShape("duration_logits", "finite logits",
                                                     "a non-finite value at token " + std::to_string(i));
        }
        durations.push_back(std::max<std::int64_t>(std::llround(sum), 1));
    }
    return durations;
}

Alignment buildAlignmentMatrix(std::span<const std::int64_t> durations) {
    std::int64_t total = 0;
    for (const auto duration : durations) {
        // Comparing with the remaining room instead of adding first keeps total from overflowing.
        if (duration < 0 || duration > int32Max - total) {
            throw StyleTTS2Error::invalidTensorShape("buildAlignmentMatrix",
                                                     "durations of 0 or more totalling at most " +
                                                         std::to_string(int32Max) + " frames",
                                                     "duration " + std::to_string(duration));
        }
        total += duration;
    }
    // For durations {2, 0, 1} the total is 3 and the rows become 1 1 0, 0 0 0 and 0 0 1: each
    // frame belongs to exactly one token, and a zero duration leaves an empty row.
    Alignment alignment{std::vector<float>(durations.size() * static_cast<std::size_t>(total), 0.0f), total};
    std::int64_t start = 0;
    for (std::size_t row = 0; row < durations.size(); ++row) {
        float* line = alignment.matrix.data() + row * static_cast<std::size_t>(total);
        for (std::int64_t frame = start; frame < start + durations[row]; ++frame)
            line[frame] = 1.0f;
        // The next token starts where this one ended, so the runs are contiguous and in token
        // order.
        start += durations[row];
    }
    return alignment;
}

// With an alignment from buildAlignmentMatrix, the product repeats each token's feature column
// once per frame of that token: a channel 5 7 9 with durations {2, 0, 1} becomes 5 5 9.
std::vector<float> matmulAligned(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                                 std::span<const float> alignment, std::int64_t totalFrames) {
    // Both checks use the same realN, which makes the inner dimensions agree before the product.
    requireMatrix("matmulAligned", features, channels, realN, "features channels × realN");
    requireMatrix("matmulAligned", alignment, realN, totalFrames, "alignment realN × totalFrames");
    std::vector<float> out(static_cast<std::size_t>(channels * totalFrames), 0.0f);
    // Zero-sized products end here, because BLAS leading dimensions must be at least 1. With no
    // tokens, the sum over nothing is the zero-filled output.
    if (out.empty() || realN == 0) return out;
    platform::accelerate::gemm({.m = static_cast<int>(channels),
                                .n = static_cast<int>(totalFrames),
                                .k = static_cast<int>(realN),
                                .a = features.data(),
                                .lda = static_cast<int>(realN),
                                .b = alignment.data(),
                                .ldb = static_cast<int>(totalFrames),
                                .c = out.data(),
                                .ldc = static_cast<int>(totalFrames)});
    return out;
}

std::vector<float> transposeLast2D(std::span<const float> input, std::int64_t rows, std::int64_t cols) {
    requireMatrix("transposeLast2D", input, rows, cols, "rows × cols");
    // Element (r, c) moves to (c, r), and the output rows have `rows` columns: 2 × 3 values 1 2 3
    // 4 5 6 become 1 4 2 5 3 6.
    std::vector<float> out(input.size());
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c)
            out[static_cast<std::size_t>(c * rows + r)] = input[static_cast<std::size_t>(r * cols + c)];
    return out;
}

std::vector<float> hifiganShift(std::span<const float> input, std::int64_t channels, std::int64_t frames) {
    requireMatrix("hifiganShift", input, channels, frames, "channels × frames");
    // Channels with 0 frames match an empty input and pass the size check, yet the copy of the
    // first frame below would read past the end.
    if (channels > 0 && frames < 1) {
        throw StyleTTS2Error::invalidTensorShape("hifiganShift", "at least 1 frame", std::to_string(frames));
    }
    std::vector<float> out(input.size());
    for (std::int64_t c = 0; c < channels; ++c) {
        const auto row = static_cast<std::size_t>(c * frames);
        // The length is kept, so the last frame of each channel drops out: 1 2 3 becomes 1 1 2.
        out[row] = input[row];
        for (std::int64_t t = 1; t < frames; ++t)
            out[row + static_cast<std::size_t>(t)] = input[row + static_cast<std::size_t>(t - 1)];
    }
    return out;
}

BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta) {
    constexpr auto styleSize = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    constexpr auto half = static_cast<std::size_t>(StyleTTS2Constants::refSplit);
    // Both inputs are checked before any element is read, since the loop indexes both halves up to
    // 255.
    for (const auto* values : {&sPred256, &refS256}) {
        if (values->size() != styleSize) {
            throw StyleTTS2Error::invalidTensorShape("blendStyle", std::to_string(styleSize) + " style values",
                                                     std::to_string(values->size()) + " values");
        }
    }
    BlendedStyle style{std::vector<float>(half), std::vector<float>(half)};
    for (std::size_t i = 0; i < half; ++i) {
        // A linear mix: a weight of 0 gives the reference alone and 1 the prediction alone. With
        // alpha 0.3, a predicted 1.0 and a reference 0.0 give 0.3.
        style.ref128[i] = alpha * sPred256[i] + (1.0f - alpha) * refS256[i];
        style.s128[i] = beta * sPred256[half + i] + (1.0f - beta) * refS256[half + i];
    }
    return style;
}

} // namespace norvox::StyleTTS2GlueOps
