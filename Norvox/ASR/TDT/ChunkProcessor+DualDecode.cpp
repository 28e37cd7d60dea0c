/*
 * Cuts the same audio into chunks in three ways, decodes a few chunks of each, and finishes the
 * run with the layout whose probe looks best. Layout A seeks quiet spots for its chunk starts, B
 * does the same but may add a warm-up prefix, and C uses a fixed grid.
 * processWithDualDecodeArbitration decodes the shared first chunk, probes up to three more per
 * layout, passes the totals to decideLayout and then decodes the rest of the chosen layout. Every
 * decode goes through decodeOneChunk, and the windows stay in chunk order because the merge joins
 * them from left to right.
 */
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/ChunkDecoding.hpp"
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvox {
namespace {

using chunks::samplesPerFrame;

// 187 frames of 1280 samples, the same length that chunkLayout computes without mel context:
// 240000 - 160 = 239840, rounded down to a whole frame.
constexpr std::int64_t layoutChunkSamples = 239360;
// Seven frames of 1280 samples; warmupOf lowers it for a chunk that starts closer than that to the
// beginning.
constexpr std::int64_t maxWarmupSamples = 8960;
constexpr std::size_t maxProbeChunks = 3;

// An empty probe has no mean; negative infinity keeps it from winning a confidence comparison and
// avoids a division by zero.
float meanOrNegativeInfinity(float sum, std::int64_t count) {
    return count >= 1 ? sum / static_cast<float>(count) : -std::numeric_limits<float>::infinity();
}

// The tokens of A's probe windows that C's windows reproduce, within `tolerance` frames.
std::int64_t agreeingTokens(const std::vector<std::vector<ChunkToken>>& probesA,
                            const std::vector<std::vector<ChunkToken>>& probesC, std::int64_t tolerance) {
    // Both lists must have the same number of windows, since j indexes them together. A match does
    // not use up the C token, so one token can confirm several nearby A tokens with the same id.
    std::int64_t count = 0;
    for (std::size_t j = 0; j < probesA.size(); ++j) {
        for (const auto& a : probesA[j]) {
            const bool found = std::any_of(probesC[j].begin(), probesC[j].end(), [&](const ChunkToken& c) {
                return c.token == a.token && std::llabs(c.timestamp - a.timestamp) <= tolerance;
            });
            if (found) ++count;
        }
    }
    return count;
}

// The probe windows of one layout with their token count and confidence sum.
struct ProbeRecord {
    std::vector<std::vector<ChunkToken>> windows;
    std::int64_t count = 0;
    float sum = 0;

    // Called once per probe position for each layout, even when the window has no tokens, so that
    // a window index means the same chunk number in all three records.
    void add(std::vector<ChunkToken> tokens) {
        count += static_cast<std::int64_t>(tokens.size());
        for (const auto& token : tokens)
            sum += token.confidence;
        windows.push_back(std::move(tokens));
    }
};

} // namespace

std::vector<ChunkToken> ChunkProcessor::decodeOneChunk(const ChunkWindow& window, const DecodeContext& context) const {
    const std::int64_t s = window.start;
    std::int64_t warmup = window.warmupSamples;
    std::int64_t nominalEnd = s + std::max(window.chunkSamples - warmup, samplesPerFrame);
    const std::int64_t remaining = std::min(totalSamples_, window.speechEndSamples) - s;
    if (nominalEnd >= totalSamples_ && s >= 1 && remaining >= 1) {
        // The window that reaches the end looks back as far as its length allows.
        std::int64_t extra = (window.chunkSamples - remaining) / samplesPerFrame * samplesPerFrame;
        // With a chunk of 239360, a start of 207360 and 300000 samples that are speech to the end,
        // 92640 remain, so 146720 are spare and extra is 114 frames or 145920. Reading then begins
        // at 61440 and nominalEnd becomes 300800, still past the end.
        if (extra >= 1) {
            // The look-back cannot reach before sample 0, and whole frames keep the read start in
            // step with the chunk start.
            extra = std::min(extra, s / samplesPerFrame * samplesPerFrame);
            warmup = std::max(warmup, extra);
            nominalEnd = s + std::max(window.chunkSamples - warmup, samplesPerFrame);
        }
    }
    if (s >= std::min(nominalEnd, totalSamples_)) return {};
    // Only a window that reaches the end of the audio is cut at the end of speech; an inner one
    // keeps its full length.
    const std::int64_t end = nominalEnd < totalSamples_ ? nominalEnd : std::min(window.speechEndSamples, totalSamples_);
    if (s >= end) return {};

    const std::int64_t readStart = s - warmup;
    const std::int64_t count = end - readStart;
    AsrManager::InferenceArguments arguments;
    arguments.actualAudioFrames = chunks::framesCovering(count);
    arguments.isLastChunk = nominalEnd >= totalSamples_;
    // Global frames count from the read start and not from s, because the first decoded frame
    // belongs to the warm-up when there is one.
    arguments.globalFrameOffset = readStart / samplesPerFrame;
    arguments.language = context.language;
    // Warm-up audio only gives the decoder a run-up; tokens from before the chunk's own start are
    // held back so that they do not appear again beside those of the previous chunk.
    if (warmup > 0) {
        arguments.emitTokensAfterGlobalFrame = s / samplesPerFrame;
        arguments.initialTimeIndexOverride = 0;
    }
    arguments.cancellation = context.cancellation;
    const auto decoded = chunks::decodeWindow(context.recognizer, chunks::readSamples(*sampleSource_, readStart, count),
                                              arguments, context.decoderLayers, context.maxModelSamples);
    return chunks::chunkTokens(decoded);
}

// C wins only when it finds clearly more than A and also confirms A: at least 15% more tokens, 75%
// of A's tokens matched and a mean confidence within 0.03. With 40 tokens in A, 48 in C and 32
// agreeing, the ratios are 1.2 and 0.8, so the confidence decides. Otherwise B needs a higher
// confidence and 60% to 90% of A's tokens, and A is the default.
ChunkProcessor::ProbeDecision ChunkProcessor::decideLayout(const ProbeTotals& totals) {
    ProbeDecision decision;
    const auto countA = static_cast<float>(totals.countA);
    if (totals.countA >= 1) {
        decision.confidenceA = totals.sumA / countA;
        decision.ratioBA = static_cast<float>(totals.countB) / countA;
        decision.ratioCA = static_cast<float>(totals.countC) / countA;
        decision.agreementC = static_cast<float>(totals.agreeingTokens) / countA;
    } else {
        decision.confidenceA = -std::numeric_limits<float>::infinity();
        // Neutral ratios: without A tokens the first two tests fail on their count check, and 1 is
        // above B's limit of 0.9, so A is chosen.
        decision.ratioBA = decision.ratioCA = decision.agreementC = 1;
    }
    decision.confidenceB = meanOrNegativeInfinity(totals.sumB, totals.countB);
    decision.confidenceC = meanOrNegativeInfinity(totals.sumC, totals.countC);

    const float a = decision.confidenceA;
    const float c = decision.confidenceC;
    if (totals.countA >= 1 && decision.ratioCA >= 1.15f && decision.agreementC >= 0.75f && c <= a + 0.03f &&
        c >= a - 0.03f) {
        decision.layout = 'C';
    } else if (totals.countA >= 1 && decision.ratioBA < 0.6f) {
        // This test must come before the one for B, which has no lower limit of its own and would
        // accept a few confident tokens in place of many.
        decision.layout = 'A';
    } else if (decision.ratioBA <= 0.9f && a + 0.001f < decision.confidenceB) {
        decision.layout = 'B';
    } else {
        decision.layout = 'A';
    }
    return decision;
}

std::string ChunkProcessor::probeLogLine(const ProbeTotals& totals, const ProbeDecision& decision) {
    return "[dual-decode probe] A=(n=" + std::to_string(totals.countA) +
           ", conf=" + describeFloat(decision.confidenceA) + ") B=(n=" + std::to_string(totals.countB) +
           ", conf=" + describeFloat(decision.confidenceB) + ") C=(n=" + std::to_string(totals.countC) +
           ", conf=" + describeFloat(decision.confidenceC) + ") B/A=" + describeFloat(decision.ratioBA) +
           " C/A=" + describeFloat(decision.ratioCA) + " C-agree=" + describeFloat(decision.agreementC) + " -> " +
           decision.layout;
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(const AsrManager& recognizer,
                                                           const std::vector<const AsrManager*>& workers,
                                                           const DecodeContext& context,
                                                           std::chrono::steady_clock::time_point startTime,
                                                           const ProgressHandler& progressHandler) const {
    const std::int64_t stride = strideSamples(layoutChunkSamples);
    const std::int64_t speechEnd = speechEndSamples();
    const auto layoutA = silenceAlignedChunkStarts(layoutChunkSamples, stride, false);
    const auto layoutB = silenceAlignedChunkStarts(layoutChunkSamples, stride, true);
    const auto layoutC = regularChunkStarts(stride);
    // Chunks are decoded by the first worker if there is one, while the vocabulary and the final
    // result come from the recognizer itself.
    const DecodeContext decoding{workers.empty() ? recognizer : *workers.front(), context.decoderLayers,
                                 context.maxModelSamples, context.language, context.cancellation};
    const auto decode = [&](std::int64_t start, std::int64_t warmup) {
        return decodeOneChunk({start, layoutChunkSamples, warmup, speechEnd}, decoding);
    };
    const auto warmupOf = [](const ChunkStartDecision& decision) {
        return decision.useWarmupPrefix ? std::min(decision.start, maxWarmupSamples) : 0;
    };
    // All three layouts place one start per stride, so they are equally long and A's count serves
    // as the progress total for whichever is chosen.
    const auto countA = static_cast<double>(layoutA.size());
    const auto report = [&](std::size_t done) {
        if (progressHandler) progressHandler(std::min(static_cast<double>(done) / countA, 1.0));
    };

    // Each layout begins with a chunk at 0 without warm-up, so this decode is shared and the
    // probes begin at index 1.
    std::vector<std::vector<ChunkToken>> results{decode(layoutA.front().start, 0)};
    report(1);

    const std::size_t probeCount = std::min(layoutA.size() - 1, maxProbeChunks);
    ProbeRecord probeA, probeB, probeC;
    for (std::size_t k = 1; k <= probeCount; ++k) {
        context.cancellation.throwIfCancelled();
        auto tokensA = decode(layoutA[k].start, 0);
        // A's tokens also serve for B and C where the chunk would be identical; only a different
        // start or a warm-up costs another decode.
        std::vector<ChunkToken> tokensB = tokensA;
        if (k < layoutB.size()) {
            const std::int64_t warmup = warmupOf(layoutB[k]);
            if (warmup != 0 || layoutB[k].start != layoutA[k].start) tokensB = decode(layoutB[k].start, warmup);
        }
        std::vector<ChunkToken> tokensC = tokensA;
        if (k < layoutC.size() && layoutC[k].start != layoutA[k].start) tokensC = decode(layoutC[k].start, 0);
        probeA.add(std::move(tokensA));
        probeB.add(std::move(tokensB));
        probeC.add(std::move(tokensC));
    }

    ProbeTotals totals{probeA.count, probeB.count, probeC.count, probeA.sum, probeB.sum, probeC.sum, 0};
    // Half the overlap, counted in frames of 0.08 seconds: an overlap of 2 seconds is 25 frames,
    // which gives a tolerance of 12.
    const std::int64_t tolerance = static_cast<std::int64_t>(std::trunc(overlapSeconds_ / 0.08)) / 2;
    if (totals.countA >= 1) totals.agreeingTokens = agreeingTokens(probeA.windows, probeC.windows, tolerance);
    const auto decision = decideLayout(totals);
    logger_.debug(probeLogLine(totals, decision));

    const auto& chosen = decision.layout == 'B' ? layoutB : decision.layout == 'C' ? layoutC : layoutA;
    auto& chosenProbe = decision.layout == 'B' ? probeB : decision.layout == 'C' ? probeC : probeA;
    // The probe windows are chunks 1 to probeCount of the chosen layout, so they are kept as
    // results and the loop below goes on after them.
    for (auto& window : chosenProbe.windows)
        results.push_back(std::move(window));
    if (probeCount > 0) report(probeCount + 1);

    for (std::size_t i = probeCount + 1; i < chosen.size(); ++i) {
        context.cancellation.throwIfCancelled();
        results.push_back(decode(chosen[i].start, decision.layout == 'B' ? warmupOf(chosen[i]) : 0));
        report(i + 1);
    }

    std::vector<ChunkToken> tokens;
    // A single chunk has no seams, so it needs neither the vocabulary nor a merge.
    if (results.size() == 1) {
        tokens = chunks::sortedByFrame(std::move(results.front()));
    } else {
        const auto vocabulary = recognizer.vocabulary();
        const auto spliceSafe = spliceSafeTokenIds(vocabulary);
        const auto caseVariants = caseVariantCanonicalIds(vocabulary);
        tokens = mergeInOrder(std::move(results), spliceSafe, caseVariants);
        tokens = collapseSeamWordDuplicates(chunks::sortedByFrame(std::move(tokens)), vocabulary);
    }
    return chunks::assembleResult(recognizer, tokens, totalSamples_, startTime);
}

} // namespace norvox
