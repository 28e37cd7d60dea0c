/*
 * Looks up tokens in a vocabulary or id set and classifies piece text by how it starts or by its
 * scalars. No state is kept, and results are views rather than copies, so the vocabulary or piece
 * passed in must outlive them.
 */
#include "Norvox/ASR/TDT/VocabularyPieces.hpp"

#include "Norvox/ASR/TDT/ASRConstants.hpp"
#include "platform/core/Unicode.hpp"

#include <limits>

namespace norvox::pieces {

std::string_view pieceOf(const TokenVocabulary& vocabulary, std::int64_t id) {
    // Tested before the cast: narrowed to a 32-bit int, 4294967297 would become 1 and find another
    // token's piece.
    if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) return {};
    const auto found = vocabulary.find(static_cast<int>(id));
    return found == vocabulary.end() ? std::string_view{} : std::string_view(found->second);
}

bool containsId(const TokenIdSet& ids, std::int64_t id) {
    if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) return false;
    return ids.contains(static_cast<int>(id));
}

bool beginsWord(std::string_view piece) {
    return piece.starts_with(ASRConstants::sentencePieceWordBoundary) || piece.starts_with(' ');
}

std::string_view droppingWordStart(std::string_view piece) {
    if (piece.starts_with(ASRConstants::sentencePieceWordBoundary))
        return piece.substr(ASRConstants::sentencePieceWordBoundary.size());
    if (piece.starts_with(' ')) return piece.substr(1);
    return piece;
}

bool isPunctuationOrSymbolOnly(std::string_view piece) {
    if (piece.empty()) return false;
    // The loop has no step of its own; nextCodePoint moves offset past each scalar it reads.
    for (std::size_t offset = 0; offset < piece.size();) {
        const auto scalar = platform::unicode::nextCodePoint(piece, offset);
        if (!platform::unicode::isPunctuation(scalar) && !platform::unicode::isSymbol(scalar)) return false;
    }
    return true;
}

} // namespace norvox::pieces
