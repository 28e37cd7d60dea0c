#pragma once

#include "Norvox/TTS/Common/ByteLevelBpe.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/core/Regex.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The Chatterbox Nano text tokenizer: added tokens cut out wherever they stand (compared
// canonically), the rest pre-split by the GPT-2 pattern and byte-level BPE encoded; plus the
// Nano punctuation normaliser and a check of every id against the text embedding table. Built
// from "vocab.json", "merges.txt" and "added_tokens.json". Immutable after construction; any
// number of threads may encode at once.
class ChatterboxNanoTokenizer {
public:
    struct AddedToken {
        std::string content;
        std::int64_t id = 0;
    };
    // The three files' contents and names (the names prefix the faults).
    struct Sources {
        std::string vocabJson = {};
        std::string merges = {};
        std::string addedTokensJson = {};
        std::string vocabName = "vocab.json";
        std::string addedTokensName = "added_tokens.json";
    };

    // Throws ChatterboxError::malformedAsset for a file that is not an object or holds a
    // non-integer id; file and JSON errors pass through.
    ChatterboxNanoTokenizer(platform::files::FileSystem& files, const std::filesystem::path& vocabURL,
                            const std::filesystem::path& mergesURL, const std::filesystem::path& addedTokensURL);
    explicit ChatterboxNanoTokenizer(const Sources& sources);

    std::vector<std::int64_t> encode(std::string_view text) const;
    // Throws ChatterboxError::malformedAsset for a vocabulary or added-token id outside 0 ..< rows.
    void validate(std::int64_t embeddingRows) const;
    // One tidy line; an empty text becomes the fixed sentence, a text that tidies to nothing stays empty.
    static std::string puncNorm(std::string_view text);

    const std::map<std::string, std::int64_t>& vocab() const { return vocab_; }
    const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }

private:
    struct Segment {
        bool added = false;
        std::int64_t id = 0;
        std::string text;
    };
    std::vector<Segment> splitAddedTokens(std::string_view text) const;

    std::map<std::string, std::int64_t> vocab_;
    std::vector<AddedToken> addedTokens_;   // longest first
    std::vector<std::size_t> addedLengths_; // characters of each added token
    ByteLevelBpe::MergeRanks mergeRank_;
    platform::Regex splitRegex_{"'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+"};
    ByteLevelBpe::ByteChars byteChars_ = ByteLevelBpe::bytesToUnicode();
};

} // namespace norvox
