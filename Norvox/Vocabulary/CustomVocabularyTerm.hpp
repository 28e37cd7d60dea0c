#pragma once

#include "platform/core/JsonFwd.hpp"

#include <optional>
#include <string>
#include <vector>

namespace norvox {

// One user vocabulary term: the spelling to write into transcripts, an optional weight, other
// spellings that stand for it, token ids, and an optional own similarity threshold. A value:
// the constructor clamps the threshold into [0, 1] and derives the lower-cased text, and
// nothing changes afterwards. Safe to share between threads.
class CustomVocabularyTerm {
public:
    CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                         std::optional<std::vector<std::string>> aliases = std::nullopt,
                         std::optional<std::vector<int>> tokenIds = std::nullopt,
                         std::optional<std::vector<int>> ctcTokenIds = std::nullopt,
                         std::optional<float> minSimilarity = std::nullopt);

    const std::string& text() const { return text_; }
    const std::optional<float>& weight() const { return weight_; }
    const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
    // Carried unchanged from a JSON file; never computed by the loaders.
    const std::optional<std::vector<int>>& tokenIds() const { return tokenIds_; }
    // The ids of text() in the CTC tokenizer, with the word-boundary prefix.
    const std::optional<std::vector<int>>& ctcTokenIds() const { return ctcTokenIds_; }
    // In [0, 1]; replaces the vocabulary-wide threshold for this term.
    const std::optional<float>& minSimilarity() const { return minSimilarity_; }
    // text() with the locale-independent Unicode lower-case mapping.
    const std::string& textLowercased() const { return textLowercased_; }

    // The ctcTokenIds when present, else the tokenIds; none when neither is present.
    const std::optional<std::vector<int>>& searchTokens() const { return ctcTokenIds_ ? ctcTokenIds_ : tokenIds_; }

    // The JSON object: "text" always, "weight", "aliases", "tokenIds", "ctcTokenIds" and
    // "minSimilarity" when present; the lower-cased text never.
    platform::Json toJson() const;
    // Decodes a JSON object: "text" (a string) is required; the other keys may be missing or
    // null; unknown keys are ignored. A wrong shape throws PlatformError (Cocoa 259) whose text
    // names the key; numbers must fit a Float, ids the int range.
    static CustomVocabularyTerm fromJson(const platform::Json& json);

    friend bool operator==(const CustomVocabularyTerm&, const CustomVocabularyTerm&) = default;

private:
    std::string text_;
    std::optional<float> weight_;
    std::optional<std::vector<std::string>> aliases_;
    std::optional<std::vector<int>> tokenIds_;
    std::optional<std::vector<int>> ctcTokenIds_;
    std::optional<float> minSimilarity_;
    std::string textLowercased_;
};

} // namespace norvox
