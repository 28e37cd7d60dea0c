/*
 * Finds the highest-scoring token of each frame in the first batch entry. argmaxPerFrame checks
 * the layout, then gives argmaxRows a float pointer and the frame stride; half-precision input is
 * first widened into a temporary buffer with the same spacing. refuse throws the error for a
 * failed check and does not return, so later lines may rely on earlier checks.
 */
#include "Norvox/Foundation/MLArray/LogitsArgmax.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/accelerate/VectorOps.hpp"
#include "platform/coreml/MLModelError.hpp"

#include <span>

namespace norvox {
namespace {

using platform::coreml::MLMultiArrayDataType;

[[noreturn]] void refuse(const std::string& why) {
    throw platform::coreml::makeMLModelError(platform::coreml::MLModelErrorCode::featureType,
                                             "argmaxPerFrame: " + why + ".");
}

std::vector<int> argmaxRows(const float* values, std::int64_t frames, std::int64_t frameStride,
                            std::int64_t vocabulary) {
    std::vector<int> tokens;
    tokens.reserve(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        // With a stride of 16, frame 2 starts at position 32; the index counts from there, so it
        // is the token itself.
        auto best = platform::accelerate::maximumWithIndex(
            std::span(values + i * frameStride, static_cast<std::size_t>(vocabulary)));
        tokens.push_back(static_cast<int>(best.index));
    }
    return tokens;
}

} // namespace

std::vector<int> LogitsArgmax::argmaxPerFrame(const platform::coreml::MLMultiArray& logits, std::int64_t frames) {
    const auto& shape = logits.shape();
    // Comes first because shape[1], shape[2] and strides()[2] are read below.
    if (shape.size() < 3) refuse("the logits have fewer than three dimensions");
    const auto type = logits.dataType();
    if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
        refuse("the logits are neither float32 nor float16");
    }
    if (frames < 0 || frames > shape[1])
        refuse("frames " + std::to_string(frames) + " outside 0..." + std::to_string(shape[1]));
    if (logits.strides()[2] != 1 || logits.hasNegativeStride()) refuse("the vocabulary values are not contiguous");
    const auto vocabulary = shape[2];
    const auto frameStride = logits.strides()[1];
    // Zero frames is valid even for an empty array, so this comes before the emptiness check.
    if (frames == 0) return {};
    if (logits.count() == 0) refuse("the logits are empty");

    if (type == MLMultiArrayDataType::float32) {
        return argmaxRows(static_cast<const float*>(logits.dataPointer()), frames, frameStride, vocabulary);
    }
    // Half precision: widen the values the frames read in one pass, then decode those.
    const auto needed = (frames - 1) * frameStride + vocabulary;
    // Three frames with stride 16 and vocabulary 10 need 2 * 16 + 10 = 42 values, without the last
    // row's padding.
    std::vector<float> widened(static_cast<std::size_t>(needed));
    platform::accelerate::convertHalfToFloat(
        std::span(static_cast<const std::uint16_t*>(logits.dataPointer()), widened.size()), widened);
    return argmaxRows(widened.data(), frames, frameStride, vocabulary);
}

} // namespace norvox
