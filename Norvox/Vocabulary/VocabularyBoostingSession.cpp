/*
 * Rescores a finished segment's text against its own audio, using a vocabulary prepared at
 * construction. The constructor gives the terms their CTC ids, then builds the spotter, the
 * rescorer and the size-dependent thresholds from the result. Each rescore runs the spotter once
 * and passes its log-probabilities, with word timings built from the token timings, to one of two
 * rescorer passes. The detections travel separately: they become the list of heard terms and
 * decide whether an unmodified segment still gives an output.
 */
#include "Norvox/Vocabulary/VocabularyBoostingSession.hpp"

#include "Norvox/Vocabulary/CtcTokenizer.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>

namespace norvox {
namespace {

constexpr double marginSeconds = 0.5;

bool hasCtcTokens(const CustomVocabularyTerm& term) { return term.ctcTokenIds() && !term.ctcTokenIds()->empty(); }

// The vocabulary's terms, each with CTC ids (tokenizing those without), and the logged drops.
CustomVocabularyContext usableVocabulary(const CustomVocabularyContext& vocabulary, const std::filesystem::path& folder,
                                         platform::files::FileSystem& files, const AppLogger& logger) {
    auto usable = vocabulary;
    // With ids on every term, or with no terms at all, the copy is returned as it is and no
    // tokenizer is loaded here.
    if (std::all_of(vocabulary.terms.begin(), vocabulary.terms.end(), hasCtcTokens)) return usable;
    const auto tokenizer = CtcTokenizer::load(folder, files);
    usable.terms.clear();
    std::size_t tokenized = 0;
    // Collected during the loop so that the warnings follow the summary line in the log.
    std::vector<std::string> dropped;
    for (const auto& term : vocabulary.terms) {
        if (hasCtcTokens(term)) {
            usable.terms.push_back(term);
            continue;
        }
        auto ids = tokenizer->encode(term.text());
        if (ids.empty()) {
            dropped.push_back(term.text());
            continue;
        }
        // The term is rebuilt with its other properties carried over and only the CTC ids new.
        // Kept terms stay in vocabulary order.
        usable.terms.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(), std::move(ids),
                                  term.minSimilarity());
        ++tokenized;
    }
    logger.info("Tokenized " + std::to_string(tokenized) + " vocabulary term(s) with the CTC tokenizer");
    for (const auto& text : dropped)
        logger.warning("Vocabulary term '" + text + "' produced no CTC tokens; dropped");
    return usable;
}

// An empty vocabulary is logged but accepted, so construction still succeeds.
CustomVocabularyContext checked(CustomVocabularyContext vocabulary, const AppLogger& logger) {
    if (vocabulary.terms.empty()) {
        logger.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
    }
    return vocabulary;
}

} // namespace

// Members are initialised in their declaration order, which this relies on: `logger_` is used
// while `vocabulary_` is prepared, and `rescorer_` takes both `spotter_` and `vocabulary_`. The
// thresholds count the usable terms, after drops, not those passed in. The vocabulary size is
// capped before the cast so that it fits an int.
VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary,
                                                     const CtcModels& ctcModels,
                                                     std::optional<VocabularyRescorer::Config> config)
    : logger_("VocabBoosting"),
      vocabulary_(checked(usableVocabulary(vocabulary, CtcModels::defaultCacheDirectory(ctcModels.variant),
                                           ctcModels.fileSystem(), logger_),
                          logger_)),
      spotter_(ctcModels, static_cast<int>(std::min<std::size_t>(ctcModels.vocabulary.size(), INT32_MAX))),
      rescorer_(spotter_, vocabulary_,
                CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcModels.variant), ctcModels.fileSystem()),
                config.value_or(VocabularyRescorer::Config::defaultValue())),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(vocabulary_.terms.size()))) {}

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
    // The values are positional, so they must follow the member order of Config.
    static const VocabularyRescorer::Config config{
        true,
        ContextBiasingConstants::defaultReferenceTokenCount,
        ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
        ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
        0.3f,
        0.5f,
        ContextBiasingConstants::defaultSpotterRescueEnabled(),
    };
    return config;
}

std::optional<RescoreOutput> VocabularyBoostingSession::rescore(const std::string& text,
                                                                const std::vector<TokenTiming>& tokenTimings,
                                                                std::span<const float> audioSamples) const {
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
    SpotKeywordsResult spotted;
    try {
        spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_, std::nullopt);
    } catch (const std::exception& error) {
        logger_.warning("Vocabulary rescoring failed: " + platform::describe(error));
        return std::nullopt;
    }
    // No log-probabilities means nothing to score against, so the segment is left alone.
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    const auto wordTimings = VocabularyRescorer::buildWordTimings(tokenTimings);
    // NaN stands for no floor of the vocabulary's own and must be tested first, since std::max
    // with NaN as its first argument returns NaN. Otherwise the stricter floor wins: 0.6 against
    // 0.5 gives 0.6.
    const float minSimilarity = std::isnan(vocabulary_.minSimilarity)
                                    ? vocabSizeConfig_.minSimilarity
                                    : std::max(vocabulary_.minSimilarity, vocabSizeConfig_.minSimilarity);
    const bool wordCentric = rescorer_.options().useBKTree;
    auto output = wordCentric
                      ? rescorer_.rescoreWithConstrainedCTCWordCentric(text, wordTimings, spotted.logProbs,
                                                                       spotted.frameDuration, vocabSizeConfig_.cbw,
                                                                       marginSeconds, minSimilarity, nullptr)
                      : rescorer_.rescoreWithConstrainedCTCTermCentric(text, wordTimings, spotted.logProbs,
                                                                       spotted.frameDuration, vocabSizeConfig_.cbw,
                                                                       marginSeconds, minSimilarity, nullptr);
    // Moves the detections out of `spotted`, which is not read again after this.
    auto detected = detectedTermTexts(std::move(spotted.detections));
    if (output.wasModified) {
        logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) + " replacement(s)");
        for (const auto& replacement : output.replacements) {
            if (replacement.shouldReplace) {
                logger_.debug("  '" + replacement.originalWord + "' \u2192 '" +
                              replacement.replacementWord.value_or("") + "'");
            }
        }
        output.detectedTerms = std::move(detected);
        return output;
    }
    // Nothing replaced and nothing heard gives none. If terms were heard, the caller gets its own
    // text back unchanged, with `wasModified` still false and the heard terms listed.
    if (detected.empty()) return std::nullopt;
    output.text = text;
    output.detectedTerms = std::move(detected);
    return output;
}

std::vector<std::string> VocabularyBoostingSession::detectedTermTexts(std::vector<KeywordDetection> detections) {
    // Stable, so detections with the same start time keep the spotter's order and the result is
    // repeatable.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const KeywordDetection& a, const KeywordDetection& b) { return a.startTime < b.startTime; });
    std::vector<std::string> texts;
    std::unordered_set<std::string> seen;
    for (const auto& detection : detections) {
        // Terms are compared in lower case but returned as spelled: "NASA" at 1.0 s followed by
        // "nasa" at 2.0 s gives just "NASA".
        if (seen.insert(platform::unicode::lowercased(detection.term.text())).second) {
            texts.push_back(detection.term.text());
        }
    }
    return texts;
}

} // namespace norvox
