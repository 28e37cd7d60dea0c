#pragma once

#include "Norvox/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsTextChunk.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "Norvox/TTS/PocketTTS/SentencePieceTokenizer.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The PocketTTS synthesis steps that need no model: the token and cache budgets of a chunk,
// the cleaning, normalising and cutting of text into chunks, and the flow-LM's small inputs.
// Stateless; thread-safe.
namespace PocketTtsSynthesizer {

// --- Budgets ---

// The token budget of one chunk: `requested`, capped so that the voice's cache positions and
// one generated frame fit the 512-position cache. Throws PocketTTSError (processingFailed) for
// a requested budget under 1, a negative position, or a position above 510.
std::int64_t effectiveMaxTokensPerChunk(std::int64_t requested, std::int64_t voiceCachePosition);

// The cache positions the voice fills before text: the largest layer offset of a snapshot (its
// sequence length when it has no layers), else the prompt frames plus one (0 with no prompt).
std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice);

// Cache positions the speech of `text` needs: max(1, ceil((words / 2 + 2) × 12.5)), words split
// at any white space; 25 for no words.
std::int64_t estimateRequiredCacheFrames(std::string_view text);

// The frame budget of a chunk: (words + 2) × 12.5 truncated, words split at U+0020.
std::int64_t estimateMaxFrames(std::string_view text);

// --- Text ---

// The exact text a chunk is tokenised as, and the frames still decoded after end of speech.
struct NormalizedText {
    std::string text;
    int framesAfterEos = 0;
    bool operator==(const NormalizedText&) const = default;
};

// Trims, straightens curly quotes (and for French guillemets and narrow spaces), collapses
// white-space runs; then, unless mid-sentence, finishes the sentence (no trailing clause mark,
// an upper-case first letter, a final period) and pads a text under five words with eight
// spaces, which then gets three frames after end of speech instead of one.
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

// The sentences of `text`: a cut after "!", "?" and after a "." that ends no abbreviation of the
// language, no upper-case initial and no decimal number. Pieces are trimmed; empty ones dropped.
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);

// The clauses of `text`: a cut after ",", ";" and ":", except a "," between two digits.
std::vector<std::string> splitAtClauseBoundaries(std::string_view text);

// How chunk candidates are measured: the tokenizer, the token budget and the voice's cache use.
struct ChunkBudget {
    const SentencePieceTokenizer& tokenizer;
    std::int64_t maxTokens = 0;                       // most tokens of a normalised chunk
    std::optional<std::int64_t> voiceCachePosition{}; // cache positions the voice fills; none: no cache test
    PocketTtsLanguage language = PocketTtsLanguage::english;
};

// Greedy packing of the U+0020 words of `text` into pieces that pass the budget; a word that
// passes alone on no account is still a piece of its own. A final lone word takes the last word
// of the piece before it when both still pass.
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const ChunkBudget& budget);

// Packing of the clauses of `sentence` into pieces that pass the budget; a clause that does
// not pass alone is cut at words.
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const ChunkBudget& budget);

// The chunks of `text`: the whole cleaned text when it fits, else its sentences (too long ones
// cut into mid-sentence pieces), neighbours with the same flag merged while the raw text stays
// within the preferred size (`preferredMaxTokens` capped at maxTokens) and the result passes.
// Never empty: a text with no sentence is one chunk of its cleaned text.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const ChunkBudget& budget,
                                             std::optional<std::int64_t> preferredMaxTokens);

// --- Flow-LM inputs ---

// The embedding-table row of each id, in order. An id outside the table is logged and clamped
// into it. A table without a whole row gives zero rows (the loader never yields one).
std::vector<std::vector<float>> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants);

// A float32 [1, 1, 32] array of the 32 latent values. Throws PocketTTSError (processingFailed)
// unless `latent` holds exactly 32 values; allocation errors pass through.
std::shared_ptr<platform::coreml::MLMultiArray> createSequenceFromLatent(std::span<const float> latent);

// A float32 [1, 1, 32] array of quiet NaNs (bits 0x7FC00000): the first step's sequence of a
// step model with one combined cache.
std::shared_ptr<platform::coreml::MLMultiArray> createNaNSequence();

// A float32 [32] array of the BOS embedding. Throws PocketTTSError (processingFailed) unless
// `bosEmbedding` holds exactly 32 values; allocation errors pass through.
std::shared_ptr<platform::coreml::MLMultiArray> createBosEmbedding(std::span<const float> bosEmbedding);

} // namespace PocketTtsSynthesizer
} // namespace norvox
