#pragma once

#include "Lextide/include/lextide.h"

#include <memory>
#include <optional>
#include <string>

namespace lextide::testing {

// `text` as the C interface's grammars for the language `code` read it, or nothing when it refuses.
inline std::optional<std::string> fst(const std::string& text, const char* code) {
    std::unique_ptr<char, decltype(&nemo_free_string)> result(nemo_tn_fst(text.c_str(), code), nemo_free_string);
    if (!result) return std::nullopt;
    return std::string(result.get());
}

} // namespace lextide::testing
