#pragma once

#include "Norvox/ASR/Common/ASRResult.hpp"
#include "Norvox/ASR/Common/TokenVocabulary.hpp"
#include "Norvox/ASR/TDT/AsrModelVersion.hpp"
#include "Norvox/ASR/TDT/ChunkStartDecision.hpp"
#include "Norvox/ASR/TDT/ChunkToken.hpp"
#include "Norvox/Foundation/Audio/AudioSampleSource.hpp"
#include "Norvox/Foundation/Language.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "platform/core/CancellationToken.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace norvox {

class AsrManager;

// The long-audio processor: cuts a recording longer than one model window into overlapping
// chunks, decodes them on a pool of recognizers and merges their token streams into one,
// repairing the seams. A value, copied freely; its operations only read the sample source
// (which may be shared between threads) and keep every other piece of state on the caller's
// stack. process() decodes on threads of its own and returns only after all of them ended.
class ChunkProcessor {
public:
    // Takes a fraction of the work done in [0, 1]; called on the calling thread.
    using ProgressHandler = std::function<void(double)>;

    // What every window decode of one run shares.
    struct DecodeContext {
        const AsrManager& recognizer;
        int decoderLayers = 2;
        std::int64_t maxModelSamples = 240000; // every window is padded to this length
        std::optional<Language> language;
        platform::CancellationToken cancellation = platform::CancellationToken::none();
    };

    // One window of the dual-decode path, in samples.
    struct ChunkWindow {
        std::int64_t start = 0;         // first sample of the chunk's own content
        std::int64_t chunkSamples = 0;  // window length
        std::int64_t warmupSamples = 0; // audio read before the start (its tokens are dropped)
        std::int64_t speechEndSamples = 0;
    };

    // The probe of the dual-decode path: token counts and confidence sums of layouts A, B and
    // C, and how many of A's tokens C reproduced.
    struct ProbeTotals {
        std::int64_t countA = 0, countB = 0, countC = 0;
        float sumA = 0, sumB = 0, sumC = 0;
        std::int64_t agreeingTokens = 0;
    };
    struct ProbeDecision {
        float confidenceA = 0, confidenceB = 0, confidenceC = 0;
        float ratioBA = 0, ratioCA = 0, agreementC = 0;
        char layout = 'A';
    };

    // Window geometry of one run, all in samples.
    struct Layout {
        std::int64_t chunkSamples = 0;        // window length
        std::int64_t strideSamples = 0;       // distance of nominal starts
        std::int64_t melContextSamples = 0;   // left context of every chunk but the first; 0 when off
        std::int64_t warmupPrefixSamples = 0; // longest warm-up prefix; 0 unless it applies

        friend bool operator==(const Layout&, const Layout&) = default;
    };

    // Token id to the canonical id of its letter-case class.
    using CaseVariantMap = std::unordered_map<int, int>;

    // Throws std::invalid_argument when `overlapSeconds` is not finite or its sample count does
    // not fit a signed 64-bit integer, or when `totalSamples` is negative.
    ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples, AppLogger logger,
                   double overlapSeconds, std::int64_t melContextSamples, std::int64_t noMelWarmupPrefixFrames);

    const std::shared_ptr<const AudioSampleSource>& sampleSource() const { return sampleSource_; }
    std::int64_t totalSamples() const { return totalSamples_; }
    const AppLogger& logger() const { return logger_; }
    double overlapSeconds() const { return overlapSeconds_; }
    std::int64_t melContextSamples() const { return melContextSamples_; }
    std::int64_t noMelWarmupPrefixFrames() const { return noMelWarmupPrefixFrames_; }

    // --- Chunk layout ---

    // Window, stride, context and warm-up lengths for a run.
    Layout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    // (0, false) and then every multiple of the stride below the total. Throws
    // std::invalid_argument for a stride below 1.
    std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;
    // The grid of starts, each moved onto the quietest frame boundary near it. Throws
    // std::invalid_argument for a stride below 1.
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;
    // End of the last 80 ms block that holds sound; the total when none does.
    std::int64_t speechEndSamples() const;

    // --- Chunk merge ---

    // Joins two overlapping token streams without repeating or losing words.
    std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                        const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                        const std::optional<CaseVariantMap>& caseVariantIds) const;
    // The chunks' streams folded in order, each merged into what came before it.
    std::vector<ChunkToken> mergeInOrder(std::vector<std::vector<ChunkToken>> chunks,
                                         const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                         const std::optional<CaseVariantMap>& caseVariantIds) const;
    // The ids at which a stream may be cut (word starts, punctuation, symbols); none for an empty
    // vocabulary.
    static std::optional<TokenIdSet> spliceSafeTokenIds(const TokenVocabulary& vocabulary);
    // Every id of a letter-case class of two or more mapped to its canonical id; none when the
    // vocabulary is empty or has no such class.
    static std::optional<CaseVariantMap> caseVariantCanonicalIds(const TokenVocabulary& vocabulary);
    // The stream with every frame raised to at least its predecessor's.
    static std::vector<ChunkToken> enforceMonotonicTimestamps(std::vector<ChunkToken> tokens);

    // --- Long-audio processing ---

    // Recognises the whole recording on a pool of `recognizer` and clones of it. Throws the
    // sample source's, the models' and ASRError errors, and CancellationError once
    // `cancellation` is set, always after every chunk decode has ended.
    ASRResult process(const AsrManager& recognizer, std::chrono::steady_clock::time_point startTime,
                      const ProgressHandler& progressHandler, std::optional<Language> language,
                      const platform::CancellationToken& cancellation = platform::CancellationToken::none()) const;

    // --- Seam-gap repair ---

    // Re-decodes holes of the stream over speech-like audio and puts back what they held.
    std::vector<ChunkToken> repairSeamGaps(const std::vector<ChunkToken>& tokens, const DecodeContext& context,
                                           double minGapSeconds, float speechRmsThreshold,
                                           const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                           const TokenVocabulary& vocabulary) const;
    // The loudness above which a frame counts as speech: 30 % of the 75th percentile of the
    // frames' RMS values, within [0.0005, 0.008].
    float adaptiveSpeechRmsThreshold() const;
    // Seconds of whole 1280-sample frames in [start, end) louder than the threshold.
    double speechLikeSeconds(std::int64_t start, std::int64_t end, float threshold) const;

    // --- Dual-decode arbitration ---

    // Probes three chunk layouts, chooses one and decodes it chunk by chunk on one recognizer.
    ASRResult processWithDualDecodeArbitration(const AsrManager& recognizer,
                                               const std::vector<const AsrManager*>& workers,
                                               const DecodeContext& context,
                                               std::chrono::steady_clock::time_point startTime,
                                               const ProgressHandler& progressHandler) const;
    // One window of the dual-decode path, from a fresh decoder state, on the context's recognizer.
    std::vector<ChunkToken> decodeOneChunk(const ChunkWindow& window, const DecodeContext& context) const;
    // Means, ratios, agreement and the chosen layout of a probe.
    static ProbeDecision decideLayout(const ProbeTotals& totals);
    // "[dual-decode probe] A=(n=…, conf=…) … -> X".
    static std::string probeLogLine(const ProbeTotals& totals, const ProbeDecision& decision);

    // --- Seam words ---

    // Removes a word that a seam repeats right away with other letter case, keeping the
    // lower-case form.
    std::vector<ChunkToken> collapseSeamWordDuplicates(const std::vector<ChunkToken>& tokens,
                                                       const TokenVocabulary& vocabulary) const;

private:
    struct IndexedToken;
    struct TokenMatcher;

    std::int64_t strideSamples(std::int64_t chunkSamples) const;
    bool shouldUseWarmupPrefix(std::int64_t start) const;
    float boundaryEnergyScore(std::int64_t centre, std::int64_t halfWindowSamples) const;
    // Mean of the squared samples [start, end), in single precision; 0 for an empty range.
    float meanSquare(std::int64_t start, std::int64_t end) const;

    std::vector<ChunkToken> mergeUsingMatches(const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                                              const std::vector<IndexedToken>& overlapLeft,
                                              const std::vector<IndexedToken>& overlapRight,
                                              const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                                              const std::optional<TokenIdSet>& spliceSafeTokenIds) const;
    static std::vector<ChunkToken> mergeByMidpoint(const std::vector<ChunkToken>& left,
                                                   const std::vector<ChunkToken>& right, double leftEndTime,
                                                   double rightStartTime, double frameDuration,
                                                   const std::optional<TokenIdSet>& spliceSafeTokenIds);

    std::shared_ptr<const AudioSampleSource> sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_;
    double overlapSeconds_;
    std::int64_t melContextSamples_;
    std::int64_t noMelWarmupPrefixFrames_;
};

} // namespace norvox
