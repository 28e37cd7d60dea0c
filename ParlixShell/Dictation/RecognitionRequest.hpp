#pragma once

#include <optional>
#include <string>

namespace parlix {

// What one recognition is asked for: the spoken language (none: detect it) and whether the
// text should come out in English. Who translates to English is the recognizer's affair.
struct RecognitionRequest {
    std::optional<std::string> language;
    bool englishOutput = false;
};

} // namespace parlix
