#pragma once

#include <string>
#include <vector>

namespace platform::ctranslate2 {

// The translation of one source example: its hypotheses, best first, as target tokens.
struct TranslationResult {
    std::vector<std::vector<std::string>> hypotheses;
};

} // namespace platform::ctranslate2
