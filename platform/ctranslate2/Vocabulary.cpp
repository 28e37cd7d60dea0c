/*
 * Loads a model's token list from JSON or plain text and indexes it in both directions. Both
 * parsers produce tokens in file order and pass them to the one constructor, which builds the
 * text-to-id map and fixes the unknown token's id that lookups fall back on.
 */
#include "platform/ctranslate2/Vocabulary.hpp"

#include "platform/ctranslate2/ModelError.hpp"
#include "platform/ctranslate2/ModelText.hpp"

#include <algorithm>
#include <system_error>

namespace platform::ctranslate2 {

Vocabulary::Vocabulary(std::vector<std::string> tokens, const std::string& unkToken) : tokens_(std::move(tokens)) {
    // Has to come before the map is built, so that the lookup of unkToken below cannot fail. With
    // the list a, b, a and an absent unknown token, the ids run 0 to 3: a maps to 0, id 2 still
    // reads a, and the unknown token gets 3.
    if (std::find(tokens_.begin(), tokens_.end(), unkToken) == tokens_.end()) tokens_.push_back(unkToken);
    ids_.reserve(tokens_.size());
    for (std::size_t id = 0; id < tokens_.size(); ++id)
        ids_.emplace(tokens_[id], id); // keeps the first id of a repeated token
    unkId_ = ids_.at(unkToken);
}

Vocabulary Vocabulary::read(const std::filesystem::path& folder, const std::string& name, const std::string& unkToken) {
    const auto json = folder / (name + ".json");
    // With an error code, exists() returns false instead of throwing, so a path that cannot be
    // examined counts as absent.
    std::error_code error;
    if (std::filesystem::exists(json, error)) return parseJson(readModelText(json), unkToken, json.string());
    const auto text = folder / (name + ".txt");
    if (std::filesystem::exists(text, error)) return parseText(readModelText(text), unkToken);
    throw ModelError(json.string(), "is missing (and so is " + text.filename().string() + ")");
}

Vocabulary Vocabulary::parseJson(std::string_view text, const std::string& unkToken, const std::string& fileName) {
    const auto json = parseModelJson(text, fileName);
    if (!json.is_array()) throw ModelError(fileName, "does not hold a JSON array of tokens");
    std::vector<std::string> tokens;
    tokens.reserve(json.size());
    for (const auto& token : json) {
        // Each earlier entry added one token, so tokens.size() is the index of the offending
        // entry.
        if (!token.is_string())
            throw ModelError(fileName, "token " + std::to_string(tokens.size()) + " is not a string");
        tokens.push_back(token.get<std::string>());
    }
    return Vocabulary(std::move(tokens), unkToken);
}

Vocabulary Vocabulary::parseText(std::string_view text, const std::string& unkToken) {
    std::vector<std::string> lines;
    // A final newline adds no token, but a blank line in between becomes an empty one, which keeps
    // later ids equal to their line positions.
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    // One line without a CR leaves them all in place, as part of the tokens' text.
    const bool crlf =
        !lines.empty() && std::all_of(lines.begin(), lines.end(), [](const auto& l) { return l.ends_with('\r'); });
    if (crlf)
        for (auto& line : lines)
            line.pop_back();
    return Vocabulary(std::move(lines), unkToken);
}

std::optional<std::size_t> Vocabulary::find(std::string_view token) const {
    const auto found = ids_.find(token);
    if (found == ids_.end()) return std::nullopt;
    return found->second;
}

std::size_t Vocabulary::toId(std::string_view token) const { return find(token).value_or(unkId_); }

} // namespace platform::ctranslate2
