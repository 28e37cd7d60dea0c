#pragma once

#include "Norvox/Vocabulary/CustomVocabularyTerm.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvox {

// The custom-vocabulary bias of the multilingual streaming Nemotron engine: which token ids get
// a boost at the next decoding step. The terms are spelled as the tokenizer would spell them
// (lower-cased, NFC, U+2581 before each word) and kept in a character trie; the recently emitted
// text is followed, so pieces that start a term, or continue one whose beginning was just
// emitted, get the term's boost. Not thread-safe: one owner uses an instance at a time (the
// static routines are pure and safe from any thread).
class NemotronVocabularyBias {
public:
    // One boosted token of the next decoding step.
    struct Candidate {
        std::int64_t tokenId = 0;
        float boost = 0;

        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    using Boosts = std::unordered_map<std::int64_t, float>;              // token id -> boost
    using IdsByPiece = std::map<std::string, std::vector<std::int64_t>>; // piece form -> its token ids

    // One candidate per entry, id and boost as they are, in the map's own order.
    static std::vector<Candidate> candidateList(const Boosts& boosts);
    // Whether a surface has a scalar in Hiragana or Katakana, CJK Unified Ideographs (with
    // Extension A), Hangul Syllables or CJK Compatibility Ideographs; such surfaces need two
    // characters besides white space to be usable, others three.
    static bool containsCjkScalar(std::string_view surface);
    // Files a token id under its piece form; a form met for the first time starts an empty list.
    static void fileTokenId(IdsByPiece& idsByPiece, const std::string& piece, std::int64_t tokenId);

    static constexpr float weightCap = 6.0f; // a larger weight is no logit bonus

    // The bias of the terms over the vocabulary (id -> raw piece), or none when no term has a
    // usable surface. A term's boost is its weight when that is at most weightCap, else
    // `defaultBoost`; terms with a boost of 0 or less are unused; a surface needs 3 characters
    // besides white space (2 with a CJK scalar).
    static std::unique_ptr<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                        const std::map<std::int64_t, std::string>& pieces,
                                                        float defaultBoost);
    // The term's spelling in pieces: "New York" gives "▁new▁york"; one starting with a CJK scalar
    // gets no word marks.
    static std::u32string pieceForm(std::string_view surface);

    // Records an emitted token; ids without a piece (blank, tags) change nothing.
    void observe(std::int64_t tokenId);
    // Forgets the emitted text.
    void resetMatchState();
    // The boosted tokens of the next step, in ascending id order (cached until the text changes).
    const std::vector<Candidate>& candidates();

private:
    struct Entry {
        std::u32string pieceForm;
        float boost = 0;
    };
    struct TrieNode {
        std::map<char32_t, std::size_t> children; // scalar -> node index
        std::vector<std::size_t> entryIndices;    // entries whose form starts with this node's path
    };

    NemotronVocabularyBias() = default;
    // Bonuses of the pieces that continue `entry` after `offset` matched scalars.
    void accumulate(const Entry& entry, std::size_t offset, Boosts& into) const;

    std::vector<Entry> entries_;
    std::vector<TrieNode> trie_{TrieNode{}}; // [0] is the root
    Boosts freshStartCandidates_;
    std::map<std::u32string, std::vector<std::int64_t>> idsByPiece_;
    std::unordered_map<std::int64_t, std::u32string> pieceById_;
    std::u32string tail_;
    std::size_t tailCap_ = 0;
    std::optional<std::vector<Candidate>> cached_;
};

} // namespace norvox
