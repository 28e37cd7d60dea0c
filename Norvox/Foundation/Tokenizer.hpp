#pragma once

#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace norvox {

// The token vocabulary of a recognition model: token ids to text pieces (U+2581 marking where
// a word begins), and the text of an id sequence. Decodes only. Immutable after construction
// and shared by reference; any number of threads may read it at once.
class Tokenizer {
public:
    using Vocabulary = std::unordered_map<std::int64_t, std::string>;

    // Reads a JSON object of decimal ids ("0", "-3", "+7") to pieces; keys that are not such
    // numbers are kept in the raw map only. A read error is thrown unchanged; text that is not
    // JSON throws PlatformError (Cocoa domain, 3840), and JSON that is not an object of texts
    // throws PlatformError (Cocoa domain, 259). The file is read through `files`.
    explicit Tokenizer(const std::filesystem::path& vocabPath, platform::files::FileSystem& files);

    const Vocabulary& vocabulary() const { return idToToken_; }
    // The piece of an id as stored (marks included), or none.
    std::optional<std::string> piece(std::int64_t id) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return piece(id); }

    // The pieces of the known ids joined, every U+2581 turned into a blank, and blanks and tabs
    // (Unicode space separators, not line breaks) trimmed from both ends.
    std::string decode(std::span<const std::int64_t> ids) const;
    std::string decode(std::span<const int> ids) const;

private:
    std::map<std::string, std::string> vocab_; // the file's object as read
    Vocabulary idToToken_;
};

} // namespace norvox
