#pragma once

#include "Norvox/ASR/Common/TokenVocabulary.hpp"
#include "platform/core/Json.hpp"

#include <optional>
#include <string_view>

namespace norvox {

// The two forms of a "vocab.json": an array of pieces (the piece at position i is token i), or
// an object from decimal token ids (an optional sign, then digits, within int) to pieces whose
// other keys are skipped. Gives none for any other shape, a non-text piece among them, so each
// caller throws its own error.
std::optional<TokenVocabulary> vocabularyFromJson(const platform::Json& json);

// A decimal token id ("7", "+7", "-3", "07"), within int; none for any other key.
std::optional<int> tokenIdFromKey(std::string_view key);

} // namespace norvox
