/*
 * Joins the token lists of overlapping chunks into one, so that speech heard by two windows
 * appears once. mergeInOrder folds the chunks from left to right through mergeChunks, which first
 * seeks a long unbroken run of equal tokens in the overlap, then a common subsequence, and at last
 * cuts both lists at the middle of the overlap. mergeUsingMatches and mergeByMidpoint build the
 * joined list and use the splice-safe ids to avoid cutting through a word. Those ids and the case
 * variants are derived from the vocabulary before merging.
 */
#include "Norvox/ASR/TDT/ChunkProcessor.hpp"

#include "Norvox/ASR/TDT/SequenceMatcher.hpp"
#include "Norvox/ASR/TDT/VocabularyPieces.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace norvox {
namespace {

constexpr double frameDuration = 0.08;

double startTime(const ChunkToken& token) { return static_cast<double>(token.timestamp) * frameDuration; }

bool isSafe(const TokenIdSet& ids, const ChunkToken& token) { return pieces::containsId(ids, token.token); }

// First position at or after `from` whose token is in the set, or none.
std::optional<std::size_t> firstSafeFrom(const std::vector<ChunkToken>& tokens, std::size_t from,
                                         const TokenIdSet& ids) {
    for (std::size_t index = from; index < tokens.size(); ++index) {
        if (isSafe(ids, tokens[index])) return index;
    }
    return std::nullopt;
}

// Position i or the nearest one before it whose token starts a word (is in the set).
std::optional<std::size_t> wordInitialIndex(const std::vector<ChunkToken>& tokens, std::size_t endingAt,
                                            const TokenIdSet& safeIds) {
    // The test comes before the decrement, so index 0 is still checked and the wrapped unsigned
    // value is never used.
    for (std::size_t index = endingAt + 1; index-- > 0;) {
        if (isSafe(safeIds, tokens[index])) return index;
    }
    return std::nullopt;
}

// Removes the stream's last word: its last splice-safe token and everything after it.
bool popSeamWord(std::vector<ChunkToken>& tokens, const TokenIdSet& safeIds) {
    // If no token starts a word, the list is left as it was and the caller has to use another way.
    for (std::size_t index = tokens.size(); index-- > 0;) {
        if (isSafe(safeIds, tokens[index])) {
            tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(index), tokens.end());
            return true;
        }
    }
    return false;
}

void appendRange(std::vector<ChunkToken>& result, const std::vector<ChunkToken>& tokens, std::size_t from,
                 std::size_t to) {
    result.insert(result.end(), tokens.begin() + static_cast<std::ptrdiff_t>(from),
                  tokens.begin() + static_cast<std::ptrdiff_t>(to));
}

// Punctuation counts as a place to cut because it does not continue the letters of a word.
bool isSpliceSafePiece(std::string_view piece) {
    return pieces::beginsWord(piece) || pieces::isPunctuationOrSymbolOnly(piece);
}

} // namespace

struct ChunkProcessor::IndexedToken {
    std::size_t index; // position in its own stream
    ChunkToken token;
    double start; // seconds
    double end;   // start + one frame
};

// Same token (or same case class) and starts less than half the overlap apart.
struct ChunkProcessor::TokenMatcher {
    // Held by reference, so the map must outlive the matcher; mergeChunks uses the matcher only
    // within one call.
    const std::optional<CaseVariantMap>& caseVariantIds;
    double timeTolerance;

    bool sameToken(std::int64_t a, std::int64_t b) const {
        if (a == b) return true;
        if (!caseVariantIds || caseVariantIds->empty()) return false;
        const auto canonical = [&](std::int64_t id) -> std::optional<int> {
            // An id outside the range of int has no entry, and a plain cast could hit a wrong one:
            // with a 32-bit int, 4294967301 would become 5.
            if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) return std::nullopt;
            const auto found = caseVariantIds->find(static_cast<int>(id));
            return found == caseVariantIds->end() ? std::nullopt : std::optional<int>(found->second);
        };
        const auto left = canonical(a);
        const auto right = canonical(b);
        // Both ids need an entry; two ids that are missing from the map do not count as equal.
        return left && right && *left == *right;
    }
    bool operator()(const IndexedToken& a, const IndexedToken& b) const {
        // The limit is strict: with an overlap of 2 seconds the tolerance is 1 second, and equal
        // tokens exactly 1 second apart no longer match.
        return sameToken(a.token.token, b.token.token) && std::abs(a.start - b.start) < timeTolerance;
    }
};

std::vector<ChunkToken> ChunkProcessor::mergeChunks(const std::vector<ChunkToken>& left,
                                                    const std::vector<ChunkToken>& right,
                                                    const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                                    const std::optional<CaseVariantMap>& caseVariantIds) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    // A token lasts one frame. Both lists must be in time order, because the last left and the
    // first right token are taken as the bounds of the overlap.
    const double leftEndTime = startTime(left.back()) + frameDuration;
    const double rightStartTime = startTime(right.front());
    // Lists that merely touch share no speech, so they are joined without any comparison.
    if (leftEndTime <= rightStartTime) {
        auto joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }

    std::vector<IndexedToken> overlapLeft;
    std::vector<IndexedToken> overlapRight;
    for (std::size_t index = 0; index < left.size(); ++index) {
        const double start = startTime(left[index]);
        // The zone is widened by the overlap length on both sides, since two windows can give the
        // same word different times.
        if (start + frameDuration > rightStartTime - overlapSeconds_)
            overlapLeft.push_back({index, left[index], start, start + frameDuration});
    }
    for (std::size_t index = 0; index < right.size(); ++index) {
        const double start = startTime(right[index]);
        if (start < leftEndTime + overlapSeconds_)
            overlapRight.push_back({index, right[index], start, start + frameDuration});
    }
    // A single token on one side is too little evidence for an alignment.
    if (overlapLeft.size() < 2 || overlapRight.size() < 2)
        return mergeByMidpoint(left, right, leftEndTime, rightStartTime, frameDuration, spliceSafeTokenIds);

    const TokenMatcher matches{caseVariantIds, overlapSeconds_ / 2};
    // Longest contiguous run of matching pairs; the first longest one wins.
    std::vector<std::pair<std::size_t, std::size_t>> bestRun;
    for (std::size_t i = 0; i < overlapLeft.size(); ++i) {
        for (std::size_t j = 0; j < overlapRight.size(); ++j) {
            if (!matches(overlapLeft[i], overlapRight[j])) continue;
            std::size_t length = 0;
            while (i + length < overlapLeft.size() && j + length < overlapRight.size() &&
                   matches(overlapLeft[i + length], overlapRight[j + length]))
                ++length;
            if (length > bestRun.size()) {
                bestRun.clear();
                for (std::size_t n = 0; n < length; ++n)
                    bestRun.emplace_back(i + n, j + n);
            }
        }
    }
    // The run must cover half of the left tokens in the zone, rounded down but at least one: of 7
    // tokens, 3 are enough. A shorter run may be a chance repeat, so the subsequence is tried
    // instead.
    if (bestRun.size() >= std::max<std::size_t>(1, overlapLeft.size() / 2))
        return mergeUsingMatches(bestRun, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);

    const auto aligned = SequenceMatcher::findLongestCommonSubsequence(
        std::span<const IndexedToken>(overlapLeft), std::span<const IndexedToken>(overlapRight), matches);
    // Unlike the run, these pairs can have unmatched tokens between them, which mergeUsingMatches
    // settles gap by gap.
    if (!aligned.empty()) {
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (const auto& match : aligned)
            pairs.emplace_back(static_cast<std::size_t>(match.leftStartIndex),
                               static_cast<std::size_t>(match.rightStartIndex));
        return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafeTokenIds);
    }
    return mergeByMidpoint(left, right, leftEndTime, rightStartTime, frameDuration, spliceSafeTokenIds);
}

std::vector<ChunkToken> ChunkProcessor::mergeInOrder(std::vector<std::vector<ChunkToken>> chunks,
                                                     const std::optional<TokenIdSet>& spliceSafeTokenIds,
                                                     const std::optional<CaseVariantMap>& caseVariantIds) const {
    if (chunks.empty()) return {};
    // Each chunk is merged into the result so far, so the chunks must come in time order.
    auto merged = std::move(chunks.front());
    for (std::size_t i = 1; i < chunks.size(); ++i)
        merged = mergeChunks(merged, chunks[i], spliceSafeTokenIds, caseVariantIds);
    return merged;
}

// Takes the left list up to the first match, the matched tokens as the left window heard them, the
// fuller side between matches, and the right list after the last match. The pairs must not be
// empty and must rise on both sides, because the gap counts are unsigned and would wrap.
std::vector<ChunkToken> ChunkProcessor::mergeUsingMatches(
    const std::vector<std::pair<std::size_t, std::size_t>>& matches, const std::vector<IndexedToken>& overlapLeft,
    const std::vector<IndexedToken>& overlapRight, const std::vector<ChunkToken>& left,
    const std::vector<ChunkToken>& right, const std::optional<TokenIdSet>& spliceSafeTokenIds) const {
    // The pairs hold positions within the overlap zones, while copying needs positions in the full
    // lists.
    std::vector<std::pair<std::size_t, std::size_t>> positions;
    for (const auto& [l, r] : matches)
        positions.emplace_back(overlapLeft[l].index, overlapRight[r].index);

    std::vector<ChunkToken> result(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(positions.front().first));
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const auto [leftIndex, rightIndex] = positions[k];
        result.push_back(left[leftIndex]);
        if (k + 1 == positions.size()) break;
        // Between two matches the side that heard more survives; the left one on a tie.
        const auto [nextLeft, nextRight] = positions[k + 1];
        // With matches at 4 and 7 on the left and at 1 and 5 on the right, the gaps are 2 and 3,
        // so tokens 2 to 4 of the right list are taken.
        const std::size_t leftGap = nextLeft - leftIndex - 1;
        const std::size_t rightGap = nextRight - rightIndex - 1;
        if (rightGap > leftGap)
            appendRange(result, right, rightIndex + 1, nextRight);
        else
            appendRange(result, left, leftIndex + 1, nextLeft);
    }

    const auto [lastLeft, lastRight] = positions.back();
    const std::size_t tail = lastRight + 1;
    if (tail >= right.size()) return result;
    // Without the ids word boundaries are unknown, and the right list simply goes on after the
    // last match.
    if (!spliceSafeTokenIds || isSafe(*spliceSafeTokenIds, right[tail])) {
        appendRange(result, right, tail, right.size());
        return result;
    }
    // The right stream goes on in the middle of a word: take that word whole from the right window.
    const auto& safeIds = *spliceSafeTokenIds;
    // If the last match is "play" and the right list continues with "ing", "play" is removed from
    // the result, and "play", "ing" and the rest come from the right. The word start on the right
    // is looked up first, because popSeamWord changes the result.
    if (const auto wordStart = wordInitialIndex(right, lastRight, safeIds); wordStart && popSeamWord(result, safeIds)) {
        appendRange(result, right, *wordStart, right.size());
        return result;
    }
    // One side has no word start, so the left window finishes its word and the right one resumes
    // at its next word start. If there is none, all right tokens after the match are kept.
    const auto leftStop = firstSafeFrom(left, lastLeft + 1, safeIds).value_or(left.size());
    appendRange(result, left, lastLeft + 1, leftStop);
    appendRange(result, right, firstSafeFrom(right, tail, safeIds).value_or(tail), right.size());
    return result;
}

// With a left end of 30 seconds and a right start of 28 the cut is at 29 seconds: the left list
// gives the tokens that start before it, and the right list those from there on.
std::vector<ChunkToken> ChunkProcessor::mergeByMidpoint(const std::vector<ChunkToken>& left,
                                                        const std::vector<ChunkToken>& right, double leftEndTime,
                                                        double rightStartTime, double frameDuration,
                                                        const std::optional<TokenIdSet>& spliceSafeTokenIds) {
    const double midpoint = (leftEndTime + rightStartTime) / 2;
    const auto cutAt = [&](const std::vector<ChunkToken>& tokens) {
        const auto found = std::find_if(tokens.begin(), tokens.end(), [&](const ChunkToken& token) {
            return static_cast<double>(token.timestamp) * frameDuration >= midpoint;
        });
        return static_cast<std::size_t>(found - tokens.begin());
    };
    std::size_t leftCut = cutAt(left);
    std::size_t rightCut = cutAt(right);
    if (spliceSafeTokenIds) {
        // Both cuts move forward to a word start, so the left list finishes its last word and the
        // right list skips the rest of a word begun before the cut. With no later word start the
        // left keeps all its tokens and the right keeps its cut. A left cut of 0 stays, as there
        // is no word to finish.
        if (leftCut > 0 && leftCut < left.size())
            leftCut = firstSafeFrom(left, leftCut, *spliceSafeTokenIds).value_or(left.size());
        if (rightCut < right.size()) rightCut = firstSafeFrom(right, rightCut, *spliceSafeTokenIds).value_or(rightCut);
    }
    std::vector<ChunkToken> result(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(leftCut));
    appendRange(result, right, rightCut, right.size());
    return result;
}

std::optional<TokenIdSet> ChunkProcessor::spliceSafeTokenIds(const TokenVocabulary& vocabulary) {
    // No value makes the merge ignore word boundaries. A vocabulary without any splice-safe piece
    // gives an empty set instead, and the merge then still looks for boundaries.
    if (vocabulary.empty()) return std::nullopt;
    TokenIdSet ids;
    for (const auto& [id, piece] : vocabulary) {
        if (!piece.empty() && isSpliceSafePiece(piece)) ids.insert(id);
    }
    return ids;
}

std::optional<ChunkProcessor::CaseVariantMap>
ChunkProcessor::caseVariantCanonicalIds(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    // Ids in ascending order, so that ties go the same way whatever the map's own order.
    std::map<std::string, std::vector<int>> groups;
    // Holds pointers to the pieces in the vocabulary, so the vocabulary must not change while this
    // runs.
    std::map<int, const std::string*> byId;
    for (const auto& [id, piece] : vocabulary)
        byId.emplace(id, &piece);
    for (const auto& [id, piece] : byId)
        groups[platform::unicode::lowercased(*piece)].push_back(id);

    CaseVariantMap canonicalIds;
    for (const auto& group : groups) {
        const auto& ids = group.second;
        // A piece with a single spelling needs no entry, since equal ids match without the map.
        if (ids.size() < 2) continue;
        // The key is captured through the pair: a structured binding cannot be captured by
        // every compiler the fuzz build uses.
        const auto lowerCase = std::find_if(ids.begin(), ids.end(), [&](int id) { return *byId[id] == group.first; });
        // With "The" as 12 and "the" as 40, both map to 40. With only "USA" as 7 and "Usa" as 9
        // there is no lowercase piece, and the lowest id, 7, stands for both.
        const int canonical = lowerCase != ids.end() ? *lowerCase : ids.front();
        for (const int id : ids)
            canonicalIds[id] = canonical;
    }
    if (canonicalIds.empty()) return std::nullopt;
    return canonicalIds;
}

// Raises a time that falls behind its predecessor and leaves the token order alone: frames 10, 14,
// 12, 15 become 10, 14, 14, 15.
std::vector<ChunkToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<ChunkToken> tokens) {
    for (std::size_t index = 1; index < tokens.size(); ++index)
        tokens[index].timestamp = std::max(tokens[index].timestamp, tokens[index - 1].timestamp);
    return tokens;
}

} // namespace norvox
