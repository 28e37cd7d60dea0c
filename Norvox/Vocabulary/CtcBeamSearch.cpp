/*
 * Decodes a matrix of CTC log-probabilities into text by prefix beam search, optionally weighed by
 * a word language model. For each frame, every surviving prefix either stays as it is or grows by
 * one of the frame's best tokens; alignments that lead to the same prefix are summed, and the best
 * prefixes go on to the next frame. The trie gives each prefix one node number, which is the key
 * under which the beams merge. Language-model points are added when a word is completed, and the
 * last word is scored after the final frame.
 */
#include "Norvox/Vocabulary/CtcBeamSearch.hpp"

#include "Norvox/Vocabulary/CtcGreedyDecoding.hpp"
#include "Norvox/Vocabulary/MinusInfinity.hpp"
#include "Norvox/Vocabulary/WordBoundary.hpp"
#include "Norvox/Vocabulary/WordLists.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

namespace norvox {
namespace {

// Every prefix the search has made, as a trie whose nodes know their parent and children: a
// prefix is its last node, so that extending and comparing prefixes cost O(1) whatever their
// length (a node has few children: the candidates it was extended with).
class PrefixTrie {
public:
    using Node = std::size_t;
    static constexpr Node root = 0;

    PrefixTrie() : nodes_(1) {}

    // Returns the existing node when this extension was made before, so that equal token sequences
    // share one node and their masses can meet in a BeamSet.
    Node child(Node parent, int token) {
        for (const auto& [t, node] : nodes_[parent].children) {
            if (t == token) return node;
        }
        const auto node = nodes_.size();
        nodes_[parent].children.emplace_back(token, node);
        nodes_.push_back({parent, token, {}});
        return node;
    }
    // The root has no token, so the first token of a text cannot count as a repeat.
    std::optional<int> lastToken(Node node) const {
        return node == root ? std::nullopt : std::optional<int>(nodes_[node].token);
    }
    std::vector<int> tokens(Node node) const {
        std::vector<int> ids;
        for (; node != root; node = nodes_[node].parent)
            ids.push_back(nodes_[node].token);
        // The walk goes from the last token up to the root, so the ids come out backwards.
        std::reverse(ids.begin(), ids.end());
        return ids;
    }

private:
    struct Entry {
        Node parent = root;
        int token = -1;
        std::vector<std::pair<int, Node>> children;
    };
    // Nodes refer to each other by index, which stays valid when the vector grows; pointers would
    // not.
    std::vector<Entry> nodes_;
};

// One hypothesis: the log-probabilities of its alignments ending in a blank and in its last
// token, and its language-model state (which depends only on its prefix).
struct Beam {
    // Minus infinity is the logarithm of zero: no alignment of this kind has been seen yet.
    float pBlank = minusInfinity;
    float pNonBlank = minusInfinity;
    float lmScore = 0;
    std::vector<std::string> wordPieces; // the word under construction, without the marker
    std::optional<std::string> prevWord; // the last completed word

    float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
    float total() const { return totalAcoustic() + lmScore; }
};

// Prefix node -> hypothesis; iterated in node order, which is creation order.
using BeamSet = std::map<PrefixTrie::Node, Beam>;

// A frame's entry; a missing one or a NaN has probability zero.
float entry(const std::vector<float>& row, std::int64_t id) {
    if (id < 0 || static_cast<std::size_t>(id) >= row.size()) return minusInfinity;
    const float value = row[static_cast<std::size_t>(id)];
    if (std::isnan(value)) return minusInfinity;
    return value;
}

// The word state after a hypothesis takes `piece`.
struct WordState {
    std::vector<std::string> pieces;
    std::optional<std::string> prevWord;
    float bonus = 0;
};

// A piece that starts with the marker completes the word in hand and opens the next. Example: with
// pieces "he" and "llo", taking the marker plus "wor" scores "hello" against the previous word,
// makes "hello" the previous word and leaves "wor" under construction. Other pieces extend the
// word without a bonus.
WordState wordStateAfter(const Beam& beam, const std::string& piece, const std::optional<ARPALanguageModel>& lm,
                         const CtcBeamSearchOptions& options) {
    if (!lm) return {beam.wordPieces, beam.prevWord, 0};
    if (!piece.starts_with(wordBoundaryMarker)) {
        auto pieces = beam.wordPieces;
        pieces.push_back(piece);
        return {std::move(pieces), beam.prevWord, 0};
    }
    WordState state{{}, beam.prevWord, 0};
    const auto rest = piece.substr(wordBoundaryMarker.size());
    if (!rest.empty()) state.pieces.push_back(rest);
    const auto word = wordlists::joined(beam.wordPieces, "");
    // The first marker of a text has no word before it, so nothing is scored and the previous word
    // stays unset.
    if (!word.empty()) {
        state.bonus = options.wordBonus + options.lmWeight * lm->score(word, beam.prevWord);
        state.prevWord = word;
    }
    return state;
}

// Adds alignment mass ending in the prefix's last token; a new prefix takes the given state.
void addNonBlank(BeamSet& next, PrefixTrie::Node prefix, float mass, float lmScore, std::vector<std::string> pieces,
                 std::optional<std::string> prevWord) {
    const auto [it, inserted] =
        next.try_emplace(prefix, Beam{minusInfinity, mass, lmScore, std::move(pieces), std::move(prevWord)});
    // Only the mass is added for a prefix already present, because its word state and score follow
    // from the prefix alone.
    if (!inserted) it->second.pNonBlank = logAddExp(mass, it->second.pNonBlank);
}

} // namespace

// Adds two probabilities held as logarithms. Taking out the larger exponent keeps the sum from
// vanishing: for -1000 twice, exp(-1000) is zero in a float, while this gives -1000 + log(2),
// about -999.3. The early returns also prevent subtracting infinity from itself, which would give
// NaN.
float logAddExp(float a, float b) {
    if (a == minusInfinity) return b;
    if (b == minusInfinity) return a;
    const float m = a <= b ? b : a;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string ctcBeamSearch(const CtcLogProbs& logProbs, const CtcVocabulary& vocabulary,
                          const std::optional<ARPALanguageModel>& lm, const CtcBeamSearchOptions& options) {
    if (logProbs.empty() || logProbs.front().empty()) return {};
    const auto vocabularySize = static_cast<std::int64_t>(logProbs.front().size());
    // Negative options become zero before the unsigned conversion. A beam width of zero leaves no
    // hypothesis after the first frame, so the result is empty text.
    const auto beamWidth = static_cast<std::size_t>(std::max(0, options.beamWidth));
    const auto candidateCount = static_cast<std::size_t>(std::max(0, options.tokenCandidates));
    const auto pieceOf = [&](int id) {
        const auto it = vocabulary.find(id);
        return it == vocabulary.end() ? std::string() : it->second;
    };

    PrefixTrie trie;
    BeamSet beams{{PrefixTrie::root, Beam{0.0f, minusInfinity, 0.0f, {}, std::nullopt}}};
    std::vector<int> ids;
    for (std::int64_t v = 0; v < vocabularySize; ++v) {
        // The blank is no candidate, since it adds no token to a prefix; its mass is handled
        // apart.
        if (v != options.blankId) ids.push_back(static_cast<int>(v));
    }
    const auto kept = std::min(candidateCount, ids.size());
    for (const auto& row : logProbs) {
        const float blank = entry(row, options.blankId);
        // The best candidates, highest first, equal values in ascending id order.
        std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(kept), ids.end(), [&](int a, int b) {
            // entry turns NaN into minus infinity, which keeps this a valid ordering. The id
            // tie-break makes the choice independent of the order the previous frame left in ids.
            const float va = entry(row, a), vb = entry(row, b);
            return va != vb ? va > vb : a < b;
        });
        BeamSet next;
        for (const auto& [prefix, beam] : beams) {
            const float total = beam.totalAcoustic();
            // A blank leaves the prefix unchanged and may follow either kind of ending, so it
            // takes the total mass. The entry can already exist when a shorter prefix of this
            // frame has just grown into it.
            const auto [same, inserted] = next.try_emplace(
                prefix, Beam{total + blank, minusInfinity, beam.lmScore, beam.wordPieces, beam.prevWord});
            if (!inserted) same->second.pBlank = logAddExp(total + blank, same->second.pBlank);
            const auto last = trie.lastToken(prefix);
            for (std::size_t k = 0; k < kept; ++k) {
                const int c = ids[k];
                const float lp = entry(row, c);
                // A repeated token splits the mass by ending. For a prefix ending in "a", another
                // "a" directly after it collapses and keeps the prefix, while an "a" after a blank
                // makes a new prefix ending in "aa". Thus pNonBlank feeds the first and pBlank the
                // second; a different token takes the total.
                const bool repeat = last == c;
                if (repeat)
                    addNonBlank(next, prefix, beam.pNonBlank + lp, beam.lmScore, beam.wordPieces, beam.prevWord);
                auto state = wordStateAfter(beam, pieceOf(c), lm, options);
                addNonBlank(next, trie.child(prefix, c), (repeat ? beam.pBlank : total) + lp,
                            beam.lmScore + state.bonus, std::move(state.pieces), std::move(state.prevWord));
            }
        }
        // Pointers into a map stay valid while its elements stay, so ranking need not copy the
        // beams.
        std::vector<BeamSet::value_type*> ranked;
        ranked.reserve(next.size());
        for (auto& item : next)
            ranked.push_back(&item);
        // Equal totals keep node order, so the earlier created prefix survives the cut.
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto* a, const auto* b) { return a->second.total() > b->second.total(); });
        if (ranked.size() > beamWidth) ranked.resize(beamWidth);
        BeamSet pruned;
        for (auto* item : ranked)
            pruned.emplace(item->first, std::move(item->second));
        beams = std::move(pruned);
    }
    const BeamSet::value_type* best = nullptr;
    for (auto& item : beams) {
        auto& beam = item.second;
        // No marker follows the last word, so its bonus is added here, before the hypotheses are
        // compared; otherwise it would go unscored.
        const auto word = wordlists::joined(beam.wordPieces, "");
        if (lm && !word.empty()) beam.lmScore += options.wordBonus + options.lmWeight * lm->score(word, beam.prevWord);
        if (best == nullptr || beam.total() > best->second.total()) best = &item;
    }
    return best == nullptr ? std::string() : decodeCtcTokenIds(trie.tokens(best->first), vocabulary);
}

std::string ctcBeamSearch(const platform::coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const std::optional<ARPALanguageModel>& lm, const CtcBeamSearchOptions& options) {
    const auto& shape = logProbs.shape();
    if (shape.size() < 3 || logProbs.count() == 0) return {};
    const auto& strides = logProbs.strides();
    // Index 0 of the first dimension is the one read, with frames in the second and tokens in the
    // third. Going through the strides keeps the reading right when rows are padded in memory.
    CtcLogProbs frames(static_cast<std::size_t>(shape[1]), std::vector<float>(static_cast<std::size_t>(shape[2])));
    for (std::int64_t t = 0; t < shape[1]; ++t) {
        for (std::int64_t v = 0; v < shape[2]; ++v) {
            frames[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)] =
                static_cast<float>(logProbs.valueAtOffset(t * strides[1] + v * strides[2]));
        }
    }
    return ctcBeamSearch(frames, vocabulary, lm, options);
}

} // namespace norvox
