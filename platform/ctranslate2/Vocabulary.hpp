#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::ctranslate2 {

// The token list of a converted model: token id = position in the list. A repeated token maps
// to its first id, while every id keeps its own text; the unknown token is appended when the
// list lacks it. Immutable; safe to share between threads.
class Vocabulary {
public:
    // "<name>.json" (a JSON array of strings) when present, else "<name>.txt" (one token per
    // line; a CR ending every line is dropped). Throws ModelError naming the file.
    static Vocabulary read(const std::filesystem::path& folder, const std::string& name, const std::string& unkToken);
    static Vocabulary parseJson(std::string_view text, const std::string& unkToken, const std::string& fileName);
    static Vocabulary parseText(std::string_view text, const std::string& unkToken);

    std::size_t size() const { return tokens_.size(); }
    const std::string& token(std::size_t id) const { return tokens_.at(id); }
    const std::vector<std::string>& tokens() const { return tokens_; }
    std::optional<std::size_t> find(std::string_view token) const;
    // The token's id, or the unknown token's.
    std::size_t toId(std::string_view token) const;
    std::size_t unkId() const { return unkId_; }

private:
    Vocabulary(std::vector<std::string> tokens, const std::string& unkToken);

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    std::vector<std::string> tokens_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> ids_;
    std::size_t unkId_ = 0;
};

} // namespace platform::ctranslate2
