#pragma once

#include "Norvox/Vocabulary/BpeTokenizerError.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norvox {

// A byte-pair-encoding tokenizer over the "tokenizer.json" file of a CTC model folder. It reads
// only the BPE vocabulary, the ordered merges and the added tokens, and encodes text as: lower
// case, compatibility normalisation (NFKC), every U+0020 turned into the word-boundary marker
// U+2581, then greedy merges of the best-ranked adjacent pair over the grapheme clusters. No
// decoder. Texts are compared by canonical equivalence (tables are keyed by their NFC forms).
// Immutable after loading: any number of threads may encode at once.
class BpeTokenizer {
public:
    using Error = BpeTokenizerError;

    // Reads <folder>/tokenizer.json. A missing file throws Error::fileNotFound; a read error
    // and text that is not JSON (PlatformError, Cocoa 3840) are thrown unchanged; the field
    // checks throw Error in the order root, "model", "type", "vocab", "merges".
    static BpeTokenizer load(const std::filesystem::path& folder, platform::files::FileSystem& files);
    // The same checks on the file's bytes; `path` only names the file in errors.
    static BpeTokenizer parse(std::string_view bytes, const std::filesystem::path& path = "tokenizer.json");

    // The token ids of `text`; `addSpecialTokens` has no effect (no special token is ever added).
    // Symbols without an entry take the id of "<unk>" (added tokens first), else 0.
    std::vector<int> encode(std::string_view text, bool addSpecialTokens, bool prependWordBoundary) const;

    const std::unordered_map<std::string, int>& vocab() const { return vocab_; }
    // The merge rules in file order; a rule's rank is its position.
    const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
    const std::unordered_map<std::string, int>& addedTokens() const { return addedTokens_; }

private:
    struct PairHash {
        std::size_t operator()(const std::pair<std::string, std::string>& pair) const;
    };

    BpeTokenizer() = default;
    // The id of one symbol: added tokens, then the vocabulary, then the unknown token, else 0.
    int idOf(const std::string& symbol) const;
    // Merges the symbols pass by pass until no adjacent pair has a rule.
    void merge(std::vector<std::string>& symbols) const;

    std::unordered_map<std::string, int> vocab_; // NFC text -> id
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::pair<std::string, std::string>, std::size_t, PairHash> ranks_; // first rank of a pair
    std::unordered_map<std::string, int> addedTokens_;                                     // NFC text -> id
};

} // namespace norvox
