#pragma once

#include "tests/support/CtcTokenizerFiles.hpp"

namespace vocabtest {

// The number of pieces of the fake CTC pair's tiny tokenizer; the pair's blank is the id after them.
inline const int vocabularySize = static_cast<int>(testsupport::ctc::tinyTokenizer().pieces.size());

} // namespace vocabtest
