#pragma once

#include "platform/core/JsonFwd.hpp"

#include <optional>
#include <string>

namespace norvox {

// Reading the members of tokenizer JSON files, shared by the Chatterbox and NeuTTS tokenizers.
// Pure functions.
struct TokenizerJson {
    TokenizerJson() = delete;

    // The member `name` of an object; null when `object` is no object or has no such member.
    static const platform::Json* member(const platform::Json& object, const char* name);
    // The key of one merge rule: "a b" as written, or ["a", "b"] joined with a blank; none for
    // any other shape.
    static std::optional<std::string> mergeKey(const platform::Json& rule);
};

} // namespace norvox
