#pragma once

#include "Norvox/Foundation/Tokenizer.hpp"
#include "Norvox/Streaming/NemotronMultilingualDecoded.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace norvox {

// Token ids of the multilingual Nemotron vocabulary to text: the language-tag tokens the model
// emits ("<fr>", ...) are left out of the text, and the first of them names the detected
// language. Immutable after construction; any number of threads may read one instance.
class NemotronMultilingualTokenizer {
public:
    // Reads the vocabulary with Tokenizer(vocabPath, files); its errors are thrown unchanged.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds,
                                  platform::files::FileSystem& files);

    // The pieces of the ids that are not tags, joined, U+2581 as a space, trimmed, runs of
    // spaces collapsed; the language of the first tag whose piece is known.
    NemotronMultilingualDecoded decode(std::span<const std::int64_t> ids) const;
    // The piece of an id as stored, or none.
    std::optional<std::string> rawToken(std::int64_t id) const { return base_.rawToken(id); }
    // A tag id whose piece is "<" + language + ">" exactly (no case folding), or none.
    std::optional<std::int64_t> langTagTokenId(std::string_view language) const;
    bool isLangTag(std::int64_t id) const { return langTagTokenIds_.contains(id); }
    const std::set<std::int64_t>& langTagTokenIds() const { return langTagTokenIds_; }
    const Tokenizer& base() const { return base_; }

    // "<fr>" gives "fr", "<>" gives ""; any other text is returned unchanged.
    static std::string stripAngleBrackets(std::string_view piece);

private:
    const Tokenizer base_;
    const std::set<std::int64_t> langTagTokenIds_;
};

} // namespace norvox
