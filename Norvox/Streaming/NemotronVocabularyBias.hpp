#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvox {

// The custom-vocabulary bias of the multilingual streaming Nemotron engine: which token ids get
// a boost at the next decoding step. This holds the list conversions and the surface test the
// bias is built from; the routines are pure and safe from any thread.
struct NemotronVocabularyBias {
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
};

} // namespace norvox
