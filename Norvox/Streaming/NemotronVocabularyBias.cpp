#include "Norvox/Streaming/NemotronVocabularyBias.hpp"

#include "platform/core/Unicode.hpp"

#include <array>
#include <utility>

namespace norvox {
namespace {

// Both ends included.
constexpr std::array<std::pair<char32_t, char32_t>, 5> cjkRanges{{
    {0x3040, 0x30FF}, // Hiragana, Katakana
    {0x3400, 0x4DBF}, // CJK Unified Ideographs Extension A
    {0x4E00, 0x9FFF}, // CJK Unified Ideographs
    {0xAC00, 0xD7AF}, // Hangul Syllables
    {0xF900, 0xFAFF}, // CJK Compatibility Ideographs
}};

} // namespace

std::vector<NemotronVocabularyBias::Candidate> NemotronVocabularyBias::candidateList(const Boosts& boosts) {
    std::vector<Candidate> candidates;
    candidates.reserve(boosts.size());
    for (const auto& [tokenId, boost] : boosts)
        candidates.push_back({tokenId, boost});
    return candidates;
}

bool NemotronVocabularyBias::containsCjkScalar(std::string_view surface) {
    for (std::size_t offset = 0; offset < surface.size();) {
        const auto scalar = platform::unicode::nextCodePoint(surface, offset);
        for (const auto& [first, last] : cjkRanges) {
            if (scalar >= first && scalar <= last) return true;
        }
    }
    return false;
}

void NemotronVocabularyBias::fileTokenId(IdsByPiece& idsByPiece, const std::string& piece, std::int64_t tokenId) {
    idsByPiece[piece].push_back(tokenId);
}

} // namespace norvox
