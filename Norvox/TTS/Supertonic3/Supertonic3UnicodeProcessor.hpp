#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// One Supertonic-3 text chunk to model input: normalised for its language, wrapped in language
// tags and mapped scalar by scalar through the repository's character table
// ("unicode_indexer.json": element i is the id of the scalar of value i) into 128 ids and a mask.
// Immutable; any number of threads may encode at once.
class Supertonic3UnicodeProcessor {
public:
    struct Encoded {
        std::vector<std::vector<std::int64_t>> ids; // per text, 128 ids
        std::vector<std::vector<float>> mask;       // per text, 128 values (shape [texts][1][128])
    };

    explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer);

    // Decodes "unicode_indexer.json" (one JSON array of integers); throws the JSON library's error,
    // also for an entry that is no integer or lies beyond the signed 64-bit range.
    static std::vector<std::int64_t> decodeIndexer(std::string_view json);

    // Throws Supertonic3Error: unsupportedLanguage for a code outside the 32 (compared exactly),
    // invalidTensorShape (stage "encode") when the two lists differ in length.
    Encoded encode(std::span<const std::string> texts, std::span<const std::string> languages) const;

    // NFKD, emoji and symbol clean-up, punctuation spacing, a closing mark when none ends the
    // text, then "<lang>" + text + "</lang>".
    static std::string preprocess(std::string_view text, std::string_view lang);
    // Per length, `maxLen` values: 1 for the first min(length, maxLen), then 0.
    static std::vector<std::vector<float>> mask(std::span<const std::int64_t> lengths, std::int64_t maxLen);

private:
    std::vector<std::int64_t> indexer_;
};

} // namespace norvox
