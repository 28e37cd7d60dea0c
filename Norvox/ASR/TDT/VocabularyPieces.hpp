#pragma once

#include "Norvox/ASR/Common/TokenVocabulary.hpp"

#include <cstdint>
#include <string_view>

// Small tests on SentencePiece pieces shared by the long-audio merge and seam routines.
namespace norvox::pieces {

// The piece of `id`, or the empty piece when the vocabulary has none.
std::string_view pieceOf(const TokenVocabulary& vocabulary, std::int64_t id);
// Whether `id` is in the set (an id outside the int range never is).
bool containsId(const TokenIdSet& ids, std::int64_t id);
// The piece begins with the word-boundary marker U+2581 or with a space.
bool beginsWord(std::string_view piece);
// The piece without its leading word-boundary marker or space, when it has one.
std::string_view droppingWordStart(std::string_view piece);
// The piece is not empty and every scalar of it is punctuation or a symbol (U+2581 is a symbol).
bool isPunctuationOrSymbolOnly(std::string_view piece);

} // namespace norvox::pieces
