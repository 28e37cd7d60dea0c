#pragma once

#include "Norvox/Vocabulary/VocabularyRescorer.hpp"
#include "tests/Norvox/Vocabulary/LogProbMatrix.hpp"
#include "tests/support/CtcTokenizerFiles.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vocabtest {

// The tiny tokenizer of the fake CTC pair (34 pieces; the blank is column 34).
inline constexpr int blank = 34;
inline constexpr int columns = 35;

inline std::shared_ptr<const norvox::CtcTokenizer> tinyTokenizer() {
    static const auto tokenizer =
        std::make_shared<const norvox::CtcTokenizer>(norvox::BpeTokenizer::parse(testsupport::ctc::tokenizerJson()));
    return tokenizer;
}

inline std::vector<int> encode(const std::string& text) { return tinyTokenizer()->encode(text); }

inline norvox::CustomVocabularyTerm term(const std::string& text, std::vector<std::string> aliases = {},
                                         std::optional<float> minSimilarity = std::nullopt) {
    return norvox::CustomVocabularyTerm(text, std::nullopt,
                                        aliases.empty() ? std::nullopt : std::optional(std::move(aliases)),
                                        std::nullopt, encode(text), minSimilarity);
}

// A rescorer over hand-made log-probabilities (its spotter has no models), with the default
// configuration of the type (not the environment's).
inline norvox::VocabularyRescorer rescorer(std::vector<norvox::CustomVocabularyTerm> terms = {},
                                           norvox::VocabularyRescorer::Options options = {},
                                           norvox::VocabularyRescorer::Config config = {}, bool withTokenizer = true) {
    norvox::CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    return norvox::VocabularyRescorer(norvox::CtcKeywordSpotter(norvox::CtcModels{}, blank), std::move(vocabulary),
                                      withTokenizer ? tinyTokenizer() : nullptr, config, std::move(options));
}

// Token timings that spell the words, one token per character piece, each word `step` seconds.
inline std::vector<norvox::TokenTiming> tokenTimings(const std::vector<std::string>& words, double step = 0.5) {
    std::vector<norvox::TokenTiming> timings;
    double at = 0;
    for (const auto& word : words) {
        timings.push_back({"\xE2\x96\x81" + word, 0, at, at + step, 1.0f});
        at += step;
    }
    return timings;
}

} // namespace vocabtest
