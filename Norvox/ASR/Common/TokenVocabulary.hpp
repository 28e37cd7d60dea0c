#pragma once

#include <set>
#include <string>
#include <unordered_map>

namespace norvox {

// A recognizer vocabulary: token id to SentencePiece piece (U+2581 marks a piece that begins a word).
using TokenVocabulary = std::unordered_map<int, std::string>;

// A set of token ids, such as the sentence-final punctuation of a vocabulary.
using TokenIdSet = std::set<int>;

} // namespace norvox
