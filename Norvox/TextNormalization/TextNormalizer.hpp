#pragma once

#include "Norvox/ASR/Common/ASRResult.hpp"
#include "platform/naturallanguage/LexicalClassTagger.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvox {

// The English text normaliser of the package over the Lextide C interface: spoken to written
// ("twenty five dollars" to "$25") for expressions, sentences and recognition results, written
// to spoken, and the process-wide custom rules. Before a sentence is normalised, the words that
// name punctuation marks are hidden where the tagger sees them as ordinary words
// (AmbiguousWordMask). Every call whose library result is NULL gives the input back.
//
// Thread safety: keeps no mutable state; any number of threads may call it at once.
class TextNormalizer {
public:
    explicit TextNormalizer(std::shared_ptr<const platform::naturallanguage::LexicalClassTagger> tagger);
    // The instance of the process, with the rule-based English tagger; made on first use.
    static TextNormalizer& shared();

    bool isNativeAvailable() const { return true; }
    bool isTnAvailable() const { return true; }

    std::string normalize(std::string_view text) const;
    std::string tnNormalize(std::string_view text) const;
    std::string tnNormalizeSentence(std::string_view text) const;
    std::string normalizeSentence(std::string_view text) const;
    std::string normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const;
    // The result itself when its text does not change; otherwise a copy with the new text and
    // without performance metrics.
    ASRResult normalize(const ASRResult& result) const;

    void addRule(std::string_view spoken, std::string_view written) const;
    bool removeRule(std::string_view spoken) const;
    void clearRules() const;
    std::int64_t ruleCount() const;
    std::optional<std::string> version() const;

private:
    std::shared_ptr<const platform::naturallanguage::LexicalClassTagger> tagger_;
};

} // namespace norvox
