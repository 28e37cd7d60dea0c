#pragma once

#include "Norvox/TTS/Frontend/Mandarin/MandarinBertTokenizerLoadError.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvox {

// The polyphone model's input tokens: one token per character from a BERT vocabulary file (one
// token per line, its line index its id), between [CLS] and [SEP], padded with [PAD]. An
// immutable value; share it freely.
class MandarinBertTokenizer {
public:
    using LoadError = MandarinBertTokenizerLoadError;
    static constexpr std::int64_t defaultMaxLength = 512;

    // The model inputs for one text.
    struct Encoded {
        std::vector<std::int32_t> inputIds;             // [CLS], a token per character, [SEP], [PAD]s
        std::vector<std::int32_t> attentionMask;        // 1 up to [SEP], 0 over the padding
        std::vector<std::int32_t> tokenTypeIds;         // all 0
        std::vector<std::int64_t> tokenPositionForChar; // the token index of each character kept
        bool operator==(const Encoded&) const = default;
    };

    // Throws LoadError when "[CLS]", "[SEP]", "[PAD]" or "[UNK]" is missing (the first in that order).
    explicit MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab);
    // Reads "vocab.txt" (read and decoding failures pass through); an empty file is LoadError.
    static MandarinBertTokenizer load(platform::files::FileSystem& files, const std::filesystem::path& path);
    // The vocabulary file's text read from `path`: line n (from 0) is token n, a later line
    // replacing an earlier one with the same text, a CR before each LF dropped.
    static MandarinBertTokenizer fromVocabText(std::string_view text, const std::filesystem::path& path);

    // At most maxLength - 2 characters (the rest dropped from the end), padded to maxLength;
    // a character outside the vocabulary is [UNK]. maxLength must be at least 2.
    Encoded encode(const std::vector<std::string>& chars, std::int64_t maxLength) const;

    const std::unordered_map<std::string, std::int32_t>& vocab() const { return vocab_; }
    std::int32_t clsId() const { return clsId_; }
    std::int32_t sepId() const { return sepId_; }
    std::int32_t padId() const { return padId_; }
    std::int32_t unkId() const { return unkId_; }

private:
    std::unordered_map<std::string, std::int32_t> vocab_;
    std::int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

} // namespace norvox
