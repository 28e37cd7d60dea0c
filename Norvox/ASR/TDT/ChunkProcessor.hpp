#pragma once

#include "Norvox/ASR/TDT/AsrModelVersion.hpp"
#include "Norvox/ASR/TDT/ChunkStartDecision.hpp"
#include "Norvox/ASR/TDT/ChunkToken.hpp"
#include "Norvox/ASR/TDT/TokenVocabulary.hpp"
#include "Norvox/Foundation/AppLogger.hpp"
#include "Norvox/Foundation/AudioSampleSource.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace norvox {

// The long-audio processor: cuts a recording longer than one model window into overlapping
// chunks, decodes them and merges their token streams into one, repairing the seams. A value,
// copied freely; its operations only read the sample source (which may be shared between
// threads) and keep every other piece of state on the caller's stack.
class ChunkProcessor {
public:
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
    // The ids at which a stream may be cut (word starts, punctuation, symbols); none for an empty
    // vocabulary.
    static std::optional<TokenIdSet> spliceSafeTokenIds(const TokenVocabulary& vocabulary);
    // Every id of a letter-case class of two or more mapped to its canonical id; none when the
    // vocabulary is empty or has no such class.
    static std::optional<CaseVariantMap> caseVariantCanonicalIds(const TokenVocabulary& vocabulary);
    // The stream with every frame raised to at least its predecessor's.
    static std::vector<ChunkToken> enforceMonotonicTimestamps(std::vector<ChunkToken> tokens);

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
