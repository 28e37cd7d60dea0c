#pragma once

#include "Norvox/Vocabulary/CtcModels.hpp"
#include "Norvox/Vocabulary/CustomVocabularyContext.hpp"

namespace norvox {

// A vocabulary whose terms carry their CTC token ids, with the model pair it was tokenized for.
struct CtcTokenizedVocabulary {
    CustomVocabularyContext vocab;
    CtcModels models;
};

} // namespace norvox
