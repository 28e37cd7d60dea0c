/*
 * Reads a vocabulary from parsed JSON, taking ids from array positions or from decimal object
 * keys. A wrong shape or a non-text piece rejects the whole input, whereas a key that is no id
 * only drops its own entry.
 */
#include "Norvox/ASR/Common/VocabularyJson.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace norvox {

std::optional<int> tokenIdFromKey(std::string_view key) {
    // std::from_chars takes a minus sign but no plus, so the plus is removed here; the second test
    // stops "+-3" from reading as -3.
    if (key.starts_with('+')) {
        key.remove_prefix(1);
        if (key.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    // The end must reach the last character, which rejects keys such as "7a" or "7 ".
    if (key.empty() || error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<TokenVocabulary> vocabularyFromJson(const platform::Json& json) {
    TokenVocabulary vocabulary;
    if (json.is_array()) {
        if (json.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
        for (std::size_t id = 0; id < json.size(); ++id) {
            if (!json[id].is_string()) return std::nullopt;
            vocabulary[static_cast<int>(id)] = json[id].get<std::string>();
        }
        return vocabulary;
    }
    if (!json.is_object()) return std::nullopt;
    // Checked in a pass of its own, so a non-text piece is refused even under a key that the next
    // loop skips.
    for (const auto& [key, piece] : json.items()) {
        if (!piece.is_string()) return std::nullopt;
    }
    for (const auto& [key, piece] : json.items()) {
        if (const auto id = tokenIdFromKey(key)) vocabulary[*id] = piece.get<std::string>();
    }
    return vocabulary;
}

} // namespace norvox
