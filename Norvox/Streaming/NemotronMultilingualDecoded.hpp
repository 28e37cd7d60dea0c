#pragma once

#include <optional>
#include <string>

namespace norvox {

// The result of decoding token ids of the multilingual vocabulary: the text without language
// tags, and the language of the first tag that has a piece. A plain value.
struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage; // none when no tag with a piece occurred

    friend bool operator==(const NemotronMultilingualDecoded&, const NemotronMultilingualDecoded&) = default;
};

} // namespace norvox
