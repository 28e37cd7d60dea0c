#pragma once

#include "Norvox/TTS/Common/ByteLevelBpe.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/core/LocalizedError.hpp"
#include "platform/core/Regex.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// The NeuTTS text tokenizer: byte-level BPE over the pieces of the split pattern of a
// "tokenizer.json" (its pre-tokenizer's, or a built-in one). Special tokens are not recognised
// in text: callers add them by id from `addedTokens` or `vocab`. Malformed vocabulary values,
// merge elements and added tokens are skipped. Immutable after construction; any number of
// threads may encode at once.
class NeuTtsBpeTokenizer {
public:
    class TokenizerError : public platform::LocalizedError {
    public:
        static TokenizerError malformedTokenizerJson(std::string text) { return TokenizerError(std::move(text)); }
        const std::string& text() const { return text_; }

    private:
        explicit TokenizerError(std::string text)
            : LocalizedError("Malformed tokenizer.json: " + text), text_(std::move(text)) {}
        std::string text_;
    };

    static constexpr std::string_view builtInPattern = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{"
                                                       "N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
                                                       "\\s+(?!\\S)|\\s+";

    // Throws TokenizerError; file, JSON and pattern errors pass through.
    NeuTtsBpeTokenizer(platform::files::FileSystem& files, const std::filesystem::path& tokenizerJsonURL);
    static NeuTtsBpeTokenizer fromJson(std::string_view json);

    std::vector<std::int64_t> encode(std::string_view text) const;
    // The id of a special token: from the added tokens first, else the vocabulary.
    std::optional<std::int64_t> specialTokenId(const std::string& text) const;

    const std::map<std::string, std::int64_t>& vocab() const { return vocab_; }
    const std::map<std::string, std::int64_t>& addedTokens() const { return addedTokens_; }
    const ByteLevelBpe::MergeRanks& mergeRank() const { return mergeRank_; }
    const std::string& splitPattern() const { return splitRegex_->pattern(); }

private:
    NeuTtsBpeTokenizer() = default;
    void parse(std::string_view json);

    std::map<std::string, std::int64_t> vocab_;
    std::map<std::string, std::int64_t> addedTokens_;
    ByteLevelBpe::MergeRanks mergeRank_;
    std::shared_ptr<const platform::Regex> splitRegex_;
    ByteLevelBpe::ByteChars byteChars_ = ByteLevelBpe::bytesToUnicode();
};

} // namespace norvox
