/*
 * Transcribes samples held in memory. Audio longer than one model window goes to the long-audio
 * path; anything shorter is aligned, padded to a full window and decoded with the caller's decoder
 * state, and the hypothesis is then turned into text, timings and a confidence.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox {

ASRResult AsrManager::transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language,
                                          const platform::CancellationToken& cancellation) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate())) throw ASRError::invalidAudioData();
    const auto startTime = std::chrono::steady_clock::now();
    if (count > ASRConstants::maxModelSamples) {
        // The source holds its own copy of the samples and must live until the call below returns,
        // since that call only borrows it. The caller's decoder state is not passed on and stays
        // as it was.
        const ArrayAudioSampleSource source(std::vector<float>(samples.begin(), samples.end()));
        return transcribeLongAudio(source, count, startTime, language, cancellation);
    }

    // Room for the whole window up front: aligning and padding then copy nothing again.
    std::vector<float> copy;
    copy.reserve(ASRConstants::maxModelSamples);
    copy.assign(samples.begin(), samples.end());
    auto [window, length] = frameAlignedAudio(std::move(copy), true);
    // The length was fixed before this step, so the zeros added here are not counted in it.
    window.resize(ASRConstants::maxModelSamples, 0.0f);
    InferenceArguments arguments;
    arguments.originalLength = length;
    // A window that holds the whole recording is also its last.
    arguments.isLastChunk = true;
    arguments.language = language;
    arguments.cancellation = cancellation;
    const auto decoded = decodeWithRecovery(window, length, arguments, decoderState);
    const auto& hypothesis = decoded.hypothesis;

    // The time is taken here, so building the text and timings is not part of it.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - startTime;
    auto text = convertTokensToText(hypothesis.ySequence);
    auto timings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                      hypothesis.tokenDurations);
    // Emptiness is judged on the trimmed text, so tokens that yield only white space get the
    // lowest confidence.
    const auto confidence = calculateConfidence(static_cast<std::int64_t>(hypothesis.ySequence.size()),
                                                platform::unicode::trimmed(text).empty(), hypothesis.tokenConfidences);
    ASRResult result;
    result.text = std::move(text);
    result.confidence = confidence;
    // The duration uses the caller's sample count rather than the padded window: 48000 samples at
    // 16000 Hz are 3 seconds.
    result.duration = static_cast<double>(count) / static_cast<double>(config_.sampleRate());
    result.processingTime = elapsed.count();
    result.tokenTimings = std::move(timings);
    return result;
}

} // namespace norvox
