/*
 * Computes the length of a synthesis in seconds and joins the results of consecutive chunks into
 * one.
 */
#include "Norvox/TTS/Kokoro/KokoroAneSynthesisResult.hpp"

#include <algorithm>

namespace norvox {
namespace {

template <typename T> void append(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

double KokoroAneSynthesisResult::durationSeconds() const {
    // Both operands become double first, which keeps the fraction: 36000 samples at 24000 per
    // second give 1.5.
    return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
}

KokoroAneSynthesisResult KokoroAneSynthesisResult::concatenating(std::span<const KokoroAneSynthesisResult> results) {
    KokoroAneSynthesisResult joined;
    // front() is undefined on an empty span, and all_of is true for an empty range, so it would
    // set the fast flag.
    if (results.empty()) return joined;
    joined.sampleRate = results.front().sampleRate;
    for (const auto& result : results) {
        append(joined.samples, result.samples);
        append(joined.inputIds, result.inputIds);
        append(joined.predictedDurations, result.predictedDurations);
        joined.encoderTokens += result.encoderTokens;
        joined.acousticFrames += result.acousticFrames;
        joined.timings += result.timings;
    }
    joined.usedFastVocoder =
        std::all_of(results.begin(), results.end(), [](const auto& result) { return result.usedFastVocoder; });
    return joined;
}

} // namespace norvox
