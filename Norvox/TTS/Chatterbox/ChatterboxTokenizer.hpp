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

// The multilingual Chatterbox text tokenizer: a punctuation normaliser that tidies raw text
// into one sentence-like line, and an encoder that lower-cases and decomposes (NFKD) the text,
// marks the language and the blanks with added tokens ("[en]", "[SPACE]") and runs a
// merge-rank byte-pair encoding over Unicode scalars. Built from the repository's grapheme
// tokenizer JSON. Immutable after construction; any number of threads may encode at once.
class ChatterboxTokenizer {
public:
    struct AddedToken {
        std::string content;
        std::int64_t id = 0;
    };

    // Reads the tokenizer JSON. Throws ChatterboxError::malformedAsset for a missing
    // vocabulary, a non-integer id or a malformed added token; file and JSON errors pass through.
    ChatterboxTokenizer(platform::files::FileSystem& files, const std::filesystem::path& tokenizerJsonURL);
    // The same from the file's text.
    static ChatterboxTokenizer fromJson(std::string_view json);

    // The ids of a normalised text in `languageId` (without the start and stop text tokens).
    std::vector<std::int64_t> encode(std::string_view text, std::string_view languageId) const;

    // Throws ChatterboxError::malformedAsset when a vocabulary id, an added-token id or the
    // unknown id lies outside 0 ..< embeddingRows.
    void validate(std::int64_t embeddingRows) const;

    // One tidy line: white space folded, a leading lower-case letter upper-cased, some
    // punctuation replaced, and a full stop added unless the text ends a sentence already.
    static std::string puncNorm(std::string_view text);

    const std::map<std::string, std::int64_t>& vocab() const { return vocab_; }
    // Longest content first; equal lengths in file order.
    const std::vector<AddedToken>& addedTokens() const { return addedTokens_; }
    std::int64_t unkId() const { return unkId_; }

private:
    struct Segment {
        bool added = false;
        std::int64_t id = 0; // when added
        std::string text;    // when not
    };

    ChatterboxTokenizer() = default;
    void parse(std::string_view json);
    std::vector<Segment> segments(std::string_view text) const;
    void appendPieceIds(std::string_view piece, std::vector<std::int64_t>& ids) const;

    std::map<std::string, std::int64_t> vocab_;
    std::vector<AddedToken> addedTokens_;
    ByteLevelBpe::MergeRanks mergeRank_;
    std::int64_t unkId_ = 1;
    platform::Regex splitRegex_{"[\\w]+|[^\\w\\s]+"};
};

} // namespace norvox
