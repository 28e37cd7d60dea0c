/*
 * Carries one window of a long recording from samples to tokens, and the collected tokens to a
 * final result. readSamples() supplies a window, decodeWindow() pads and decodes it, and
 * chunkTokens() or its lenient twin turns the hypothesis into ChunkToken values. Callers gather
 * and order those before assembleResult() converts them to text, timings and confidence. No
 * decoder state passes from one window to the next.
 */
#include "Norvox/ASR/TDT/ChunkDecoding.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cmath>

namespace norvox::chunks {
namespace {

// The lists are indexed without bounds checks, so isAligned() must have held first. Durations are
// optional and taken all or none: 5 tokens with 4 durations give a duration of 0 for all five.
std::vector<ChunkToken> tokensOf(const TdtHypothesis& hypothesis) {
    const bool withDurations = hypothesis.tokenDurations.size() == hypothesis.ySequence.size();
    std::vector<ChunkToken> tokens;
    tokens.reserve(hypothesis.ySequence.size());
    for (std::size_t i = 0; i < hypothesis.ySequence.size(); ++i) {
        tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i],
                          withDurations ? hypothesis.tokenDurations[i] : 0});
    }
    return tokens;
}

bool isAligned(const TdtHypothesis& hypothesis) {
    return hypothesis.timestamps.size() == hypothesis.ySequence.size() &&
           hypothesis.tokenConfidences.size() == hypothesis.ySequence.size();
}

// Zero encoder frames count as nothing decoded even if the hypothesis lists tokens.
bool decodedNothing(const AsrManager::InferenceResult& decoded) {
    return decoded.hypothesis.ySequence.empty() || decoded.encoderSequenceLength == 0;
}

} // namespace

std::vector<float> readSamples(const AudioSampleSource& source, std::int64_t start, std::int64_t count) {
    // A negative count is clamped to an empty buffer, since converting it to size_t would ask for
    // an enormous one.
    std::vector<float> samples(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 0.0f);
    source.copySamples(samples.data(), start, count);
    return samples;
}

std::int64_t framesCovering(std::int64_t samples) {
    // The division is done in double because integer division would drop the partial frame: 1280
    // samples give 1 frame, 1281 give 2 and 0 gives 0.
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerFrame)));
}

AsrManager::InferenceResult decodeWindow(const AsrManager& recognizer, std::vector<float> samples,
                                         AsrManager::InferenceArguments arguments, int decoderLayers,
                                         std::int64_t maxModelSamples) {
    auto state = TdtDecoderState::make(decoderLayers);
    // Must be set before the padding, or the added zeros would count as real audio. A window of
    // 100000 samples with a maximum of 240000 is passed at 240000 samples with an originalLength
    // of 100000. A window longer than the maximum is not shortened.
    arguments.originalLength = static_cast<std::int64_t>(samples.size());
    if (static_cast<std::int64_t>(samples.size()) < maxModelSamples)
        samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
    return recognizer.executeMLInferenceWithTimings(samples, arguments, state);
}

std::vector<ChunkToken> chunkTokens(const AsrManager::InferenceResult& decoded) {
    // Tested before the alignment, so a window without any decoded output gives an empty list even
    // when its lists differ in length.
    if (decodedNothing(decoded)) return {};
    if (!isAligned(decoded.hypothesis))
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    return tokensOf(decoded.hypothesis);
}

std::vector<ChunkToken> chunkTokensOrNone(const AsrManager::InferenceResult& decoded) {
    if (decodedNothing(decoded) || !isAligned(decoded.hypothesis)) return {};
    return tokensOf(decoded.hypothesis);
}

std::vector<ChunkToken> sortedByFrame(std::vector<ChunkToken> tokens) {
    // A plain sort could swap tokens that share a frame, and with them the pieces of a word.
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
    return tokens;
}

// The tokens are used in the order given, so they must already be sorted. The four lists stay
// parallel: index i refers to the same token in each.
ASRResult assembleResult(const AsrManager& recognizer, const std::vector<ChunkToken>& tokens, std::int64_t totalSamples,
                         std::chrono::steady_clock::time_point startTime) {
    std::vector<int> ids;
    std::vector<std::int64_t> timestamps;
    std::vector<float> confidences;
    std::vector<std::int64_t> durations;
    for (const auto& token : tokens) {
        ids.push_back(static_cast<int>(token.token));
        timestamps.push_back(token.timestamp);
        confidences.push_back(token.confidence);
        durations.push_back(token.duration);
    }
    // Taken before the text and timings are built, so processingTime leaves that work out. The
    // steady clock keeps it unaffected by changes to the system time.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - startTime;
    ASRResult result;
    result.text = recognizer.convertTokensToText(ids);
    result.tokenTimings = recognizer.createTokenTimings(ids, timestamps, confidences, durations);
    // Needs result.text to be filled in already, because text that is only whitespace is reported
    // to the calculation as empty.
    result.confidence = recognizer.calculateConfidence(static_cast<std::int64_t>(ids.size()),
                                                       platform::unicode::trimmed(result.text).empty(), confidences);
    // The duration covers the whole recording, not just the part with tokens: 480000 samples at a
    // rate of 16000 give 30 seconds.
    result.duration = static_cast<double>(totalSamples) / static_cast<double>(recognizer.config().sampleRate());
    result.processingTime = elapsed.count();
    return result;
}

} // namespace norvox::chunks
