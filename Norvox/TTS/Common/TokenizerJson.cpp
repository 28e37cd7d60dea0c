/*
 * Shape-tolerant reads of parsed JSON: an unexpected shape gives null or nothing instead of an
 * exception.
 */
#include "Norvox/TTS/Common/TokenizerJson.hpp"

#include "platform/core/Json.hpp"

namespace norvox {

const platform::Json* TokenizerJson::member(const platform::Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> TokenizerJson::mergeKey(const platform::Json& rule) {
    if (rule.is_string()) return rule.get<std::string>();
    // For example ["t", "h"] gives "t h", the same key as the string "t h", while ["t"] or ["t",
    // 1] gives none.
    if (rule.is_array() && rule.size() == 2 && rule[0].is_string() && rule[1].is_string()) {
        return rule[0].get<std::string>() + " " + rule[1].get<std::string>();
    }
    return std::nullopt;
}

} // namespace norvox
