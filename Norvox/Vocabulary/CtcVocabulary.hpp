#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace norvox {

// The token pieces of a CTC model by token id ("vocab.json"); U+2581 marks a word start.
using CtcVocabulary = std::unordered_map<std::int64_t, std::string>;

} // namespace norvox
