#pragma once

#include "Norvox/Vocabulary/CustomVocabularyTerm.hpp"

#include <cstddef>

namespace norvox {

// A term the candidate search found for a word, alone or glued to the words after it.
struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0;
    std::size_t spanLength = 1; // transcript words covered, from the word searched for
};

} // namespace norvox
