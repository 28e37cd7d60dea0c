/*
 * Finds long holes between neighbouring tokens of a merged stream and decodes the audio under them
 * again. repairSeamGaps measures each hole in frames, lets speechLikeSeconds confirm that enough
 * of it is loud, decodes a window around it, and has fillingTokens strip whatever repeats the
 * tokens on either side. What survives is sorted into a local copy of the stream, which the next
 * pass walks again. The loudness threshold comes from the caller; adaptiveSpeechRmsThreshold
 * derives one from the recording itself.
 */
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "Norvox/ASR/TDT/ChunkDecoding.hpp"
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"
#include "Norvox/ASR/TDT/VocabularyPieces.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <set>

namespace norvox {
namespace {

using chunks::samplesPerFrame;

constexpr double frameSeconds = 0.08;
// Six loud frames give 0.48 s and fall short, so a hole needs at least seven (0.56 s), though not
// in a row.
constexpr double speechNeededSeconds = 0.5;
constexpr std::int64_t edgeReachFrames = 6;
// Counts holes over all passes, not decodes: each hole may take two windows, so one call runs at
// most 64.
constexpr int maxAttempts = 32;
constexpr int maxPasses = 3;

float frameRms(const std::vector<float>& samples, std::size_t from) {
    float sum = 0;
    for (std::size_t i = from; i < from + samplesPerFrame; ++i)
        sum += samples[i] * samples[i];
    return std::sqrt(sum / static_cast<float>(samplesPerFrame));
}

// Whether the token's piece is present, not empty and punctuation or symbols only.
bool isPunctuationOnly(const TokenVocabulary& vocabulary, std::int64_t token) {
    return pieces::isPunctuationOrSymbolOnly(pieces::pieceOf(vocabulary, token));
}

bool inVocabulary(const TokenVocabulary& vocabulary, std::int64_t token) {
    // The range check comes before the cast, since narrowing a larger id could turn it into
    // another id that the vocabulary does contain.
    return token >= std::numeric_limits<int>::min() && token <= std::numeric_limits<int>::max() &&
           vocabulary.contains(static_cast<int>(token));
}

// The same id, or two pieces of the vocabulary that differ in letter case at most.
bool sameWord(const TokenVocabulary& vocabulary, std::int64_t a, std::int64_t b) {
    if (a == b) return true;
    if (!inVocabulary(vocabulary, a) || !inVocabulary(vocabulary, b)) return false;
    return platform::unicode::lowercased(pieces::pieceOf(vocabulary, a)) ==
           platform::unicode::lowercased(pieces::pieceOf(vocabulary, b));
}

std::string secondsText(std::int64_t frame) {
    return platform::decimalText(static_cast<double>(frame) * frameSeconds, 2) + "s";
}

// The hole between two neighbouring tokens of the stream, in frames and samples.
struct Gap {
    std::size_t left = 0; // index of the token before the hole
    std::int64_t startFrame = 0;
    // Frame of the token after the hole, so the hole itself ends just before it.
    std::int64_t endFrame = 0;
    std::int64_t startSample = 0;
    std::int64_t endSample = 0;
};

// The decoded tokens that fill the gap without repeating its neighbours.
std::vector<ChunkToken> fillingTokens(const std::vector<ChunkToken>& decoded, const std::vector<ChunkToken>& stream,
                                      const Gap& gap, const std::optional<TokenIdSet>& spliceSafe,
                                      const TokenVocabulary& vocabulary) {
    std::deque<ChunkToken> candidates;
    for (const auto& token : decoded) {
        // Both edges are cut tighter than the hole: for frames 10 to 20 only 11 to 18 pass.
        // Survivors therefore sort strictly between the two neighbours.
        if (token.timestamp > gap.startFrame && token.timestamp < gap.endFrame - 1) candidates.push_back(token);
    }
    // Punctuation next to the hole says nothing about a repeated word, so both anchors move
    // outwards to the nearest other token, or stop at the end of the stream.
    std::size_t leftAnchor = gap.left;
    while (leftAnchor > 0 && isPunctuationOnly(vocabulary, stream[leftAnchor].token))
        --leftAnchor;
    std::size_t rightAnchor = gap.left + 1;
    while (rightAnchor + 1 < stream.size() && isPunctuationOnly(vocabulary, stream[rightAnchor].token))
        ++rightAnchor;

    const auto isSafe = [&](const ChunkToken& token) { return pieces::containsId(*spliceSafe, token.token); };
    // Leading tokens that are not splice-safe would continue a word whose start is not among the
    // candidates. isSafe dereferences the optional, so it may run only inside such a check.
    if (spliceSafe) {
        while (!candidates.empty() && !isSafe(candidates.front()))
            candidates.pop_front();
    }
    const auto repeats = [&](const ChunkToken& candidate, const ChunkToken& anchor) {
        // Both conditions must hold: with the anchor at frame 100, the same word at 106 is a
        // repeat, while at 107 it counts as spoken again.
        return sameWord(vocabulary, candidate.token, anchor.token) &&
               std::llabs(candidate.timestamp - anchor.timestamp) <= edgeReachFrames;
    };
    while (!candidates.empty() && repeats(candidates.front(), stream[leftAnchor]))
        candidates.pop_front();
    while (!candidates.empty() && repeats(candidates.back(), stream[rightAnchor]))
        candidates.pop_back();
    // The trim runs a second time because removing a repeated first piece can leave the rest of
    // that word in front.
    if (spliceSafe) {
        // The restored text starts at a word, not at a punctuation mark.
        while (!candidates.empty() &&
               (!isSafe(candidates.front()) || isPunctuationOnly(vocabulary, candidates.front().token)))
            candidates.pop_front();
    }
    return {candidates.begin(), candidates.end()};
}

} // namespace

float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
    std::vector<float> levels;
    std::vector<float> frame(samplesPerFrame);
    for (std::int64_t start = 0; start + samplesPerFrame <= totalSamples_; start += samplesPerFrame) {
        // Cleared for each frame, so samples a copy left unwritten would count as zero and not as
        // the previous frame's audio.
        std::fill(frame.begin(), frame.end(), 0.0f);
        sampleSource_->copySamples(frame.data(), start, samplesPerFrame);
        float sum = 0;
        for (const float sample : frame)
            sum += sample * sample;
        // Frames of pure zeros stay out of the ranking, otherwise long digital silence would pull
        // the percentile down.
        if (sum > 0) levels.push_back(std::sqrt(sum / static_cast<float>(samplesPerFrame)));
    }
    if (levels.empty()) return 0.008f;
    std::sort(levels.begin(), levels.end());
    // Ten levels give index 7. A level of 0.02 there yields 0.006, while 0.05 would yield 0.015
    // and is held at 0.008.
    const std::size_t index =
        std::min(levels.size() - 1, static_cast<std::size_t>(static_cast<float>(levels.size()) * 0.75f));
    return std::min(std::max(levels[index] * 0.3f, 0.0005f), 0.008f);
}

double ChunkProcessor::speechLikeSeconds(std::int64_t start, std::int64_t end, float threshold) const {
    if (end - start < samplesPerFrame) return 0;
    // The length is rounded down to whole frames: 4000 samples are read as 3840, three frames.
    const auto samples = chunks::readSamples(*sampleSource_, start, (end - start) / samplesPerFrame * samplesPerFrame);
    std::int64_t loudFrames = 0;
    for (std::size_t from = 0; from + samplesPerFrame <= samples.size(); from += samplesPerFrame) {
        if (frameRms(samples, from) > threshold) ++loudFrames;
    }
    return static_cast<double>(loudFrames) * frameSeconds;
}

std::vector<ChunkToken> ChunkProcessor::repairSeamGaps(const std::vector<ChunkToken>& tokens,
                                                       const DecodeContext& context, double minGapSeconds,
                                                       float speechRmsThreshold,
                                                       const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                                       const TokenVocabulary& vocabulary) const {
    // Rounded down, so 1.0 s becomes 12 frames; a hole of one frame is never tried.
    const auto minGapFrames =
        std::max<std::int64_t>(2, static_cast<std::int64_t>(std::floor(minGapSeconds / frameSeconds)));
    // The longest run of whole frames that fits with 160 samples held back: 240000 gives 187
    // frames, or 239360 samples.
    const std::int64_t windowSamples =
        std::max(samplesPerFrame, (context.maxModelSamples - 160) / samplesPerFrame * samplesPerFrame);

    // Decodes a window from `candidate` and gives the tokens that fill the gap.
    const auto tryWindow = [&](const std::vector<ChunkToken>& stream, const Gap& gap, std::int64_t candidate) {
        // A hole near the end moves the window back so that it still holds its full length of
        // audio. The outer max covers recordings shorter than a window, where the difference is
        // negative.
        const std::int64_t start = std::max<std::int64_t>(0, std::min(totalSamples_ - windowSamples, candidate));
        const std::int64_t alignedStart = start / samplesPerFrame * samplesPerFrame;
        const std::int64_t end = std::min(totalSamples_, alignedStart + windowSamples);
        if (alignedStart >= end) return std::vector<ChunkToken>{};
        AsrManager::InferenceArguments arguments;
        arguments.actualAudioFrames = chunks::framesCovering(end - alignedStart);
        arguments.isLastChunk = alignedStart + windowSamples >= totalSamples_;
        // Exact only because the start was aligned to a frame; fillingTokens compares the decoded
        // timestamps directly with frames of the whole stream.
        arguments.globalFrameOffset = alignedStart / samplesPerFrame;
        arguments.language = context.language;
        arguments.cancellation = context.cancellation;
        const auto decoded = chunks::decodeWindow(context.recognizer,
                                                  chunks::readSamples(*sampleSource_, alignedStart, end - alignedStart),
                                                  arguments, context.decoderLayers, context.maxModelSamples);
        return fillingTokens(chunks::chunkTokensOrNone(decoded), stream, gap, spliceSafeTokenIds, vocabulary);
    };

    std::vector<ChunkToken> stream = tokens;
    // Keyed by first frame, so a hole that gave nothing is not decoded again in the next pass.
    // Holes that open behind a restored token have a new key and get their turn.
    std::set<std::int64_t> attemptedGaps;
    int attempts = 0;
    for (int pass = 0; pass < maxPasses; ++pass) {
        std::vector<ChunkToken> restored;
        for (std::size_t j = 0; j + 1 < stream.size() && attempts < maxAttempts; ++j) {
            // A token of zero duration still occupies one frame: at frame 50 with the next token
            // at 70, the hole runs from 51 to 70. Audio before the first token or after the last
            // is not examined.
            Gap gap{j, stream[j].timestamp + std::max<std::int64_t>(1, stream[j].duration), stream[j + 1].timestamp, 0,
                    0};
            if (gap.endFrame - gap.startFrame < minGapFrames || attemptedGaps.contains(gap.startFrame)) continue;
            gap.startSample = gap.startFrame * samplesPerFrame;
            gap.endSample = std::min(totalSamples_, gap.endFrame * samplesPerFrame);
            if (gap.startSample >= gap.endSample ||
                speechLikeSeconds(gap.startSample, gap.endSample, speechRmsThreshold) < speechNeededSeconds)
                continue;
            attemptedGaps.insert(gap.startFrame);
            ++attempts;
            // Used only when the window starting at the hole gave nothing; this one offers audio
            // on both sides. It may be negative here, as tryWindow clamps it.
            const std::int64_t centred = (gap.startSample + gap.endSample) / 2 - windowSamples / 2;
            for (const std::int64_t candidate : {gap.startSample, centred}) {
                auto filling = tryWindow(stream, gap, candidate);
                if (filling.empty()) continue;
                logger_.info("Seam-gap repair: recovered " + std::to_string(filling.size()) + " tokens in " +
                             secondsText(gap.startFrame) + "\u2013" + secondsText(gap.endFrame) + " gap");
                // Collected apart from the stream, because inserting now would shift the indices
                // that j and gap.left rely on.
                restored.insert(restored.end(), filling.begin(), filling.end());
                break;
            }
        }
        if (restored.empty()) break;
        stream.insert(stream.end(), restored.begin(), restored.end());
        // The restored tokens were appended at the end, and the next pass needs true neighbours in
        // frame order.
        stream = chunks::sortedByFrame(std::move(stream));
    }
    return stream;
}

} // namespace norvox
