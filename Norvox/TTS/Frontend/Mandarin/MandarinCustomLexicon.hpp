#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinCustomLexiconToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvox {

// The user's readings of words for the Mandarin front end: each word maps to tone-digit pinyin
// syllables ("zi4") and "@" phoneme texts of the model's vocabulary, tried before the pinyin
// dictionary, longest word first. File format: one word and its tokens per line, fields split
// at white space, blank and "#" lines skipped. Every fault is KokoroAneError::inputProcessingFailed
// with a message naming the word or line. An immutable value; share it freely.
class MandarinCustomLexicon {
public:
    using Token = MandarinCustomLexiconToken;
    using Entries = std::map<std::string, std::vector<Token>>;

    // The lexicon with no words.
    static const MandarinCustomLexicon& empty();

    explicit MandarinCustomLexicon(Entries entries = {});
    // Parses every token text of every word; throws at the first fault.
    static MandarinCustomLexicon fromTokenTexts(const std::map<std::string, std::vector<std::string>>& entries);
    static MandarinCustomLexicon parse(std::string_view text);
    // Reads the file (a read failure passes through unchanged) and parses it.
    static MandarinCustomLexicon load(platform::files::FileSystem& files, const std::filesystem::path& path);

    // The longest word starting at character `start` of `chars`: its length in characters and its tokens.
    std::optional<std::pair<std::size_t, const std::vector<Token>*>> longestMatch(const std::vector<std::string>& chars,
                                                                                  std::size_t start) const;
    // Every entry of both; a word in both takes `other`'s tokens.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    const Entries& entries() const { return entries_; }
    std::int64_t maxKeyCharCount() const { return maxKeyCharCount_; }
    std::size_t count() const { return entries_.size(); }
    bool isEmpty() const { return entries_.empty(); }

    bool operator==(const MandarinCustomLexicon&) const = default;

private:
    Entries entries_;
    std::int64_t maxKeyCharCount_ = 0;
};

} // namespace norvox
