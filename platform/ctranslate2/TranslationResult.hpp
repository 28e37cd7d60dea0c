#pragma once

#include <string>
#include <vector>

namespace platform::ctranslate2 {

// The translation of one source example: its hypotheses, best first, as target tokens, and
// when the options asked for them, their scores (the log-probability sum divided by the length
// penalty), one per hypothesis.
struct TranslationResult {
    std::vector<std::vector<std::string>> hypotheses;
    std::vector<float> scores = {};
};

} // namespace platform::ctranslate2
