/*
 * Edits a finished transcript from keywords heard in its audio. The vocabulary first gets CTC ids,
 * the spotter searches the audio for it, and the detections are reduced to one best record per
 * term. The records then work in turn on one shared word list: a term already in the text is
 * passed over, one that resembles a run of words is written over it, and one without a match may
 * be inserted by its start time. Each edit changes the words the later terms are compared with, so
 * the order of the records affects the result.
 */
#include "Norvox/Vocabulary/CanaryKeywordBooster.hpp"

#include "Norvox/Vocabulary/ContextBiasingConstants.hpp"
#include "Norvox/Vocabulary/VocabularyRescorer.hpp"
#include "Norvox/Vocabulary/WordLists.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

namespace unicode = platform::unicode;
using wordlists::joined;

// Pieces between U+0020 blanks, empty ones dropped (tabs and line breaks stay inside words).
std::vector<std::string> blankSeparated(std::string_view text) {
    std::vector<std::string> words;
    for (std::size_t start = 0; start <= text.size();) {
        const auto blank = std::min(text.find(' ', start), text.size());
        if (blank > start) words.emplace_back(text.substr(start, blank - start));
        start = blank + 1;
    }
    return words;
}

// Lower case without punctuation (general category P); symbols and digits stay.
std::string normalize(std::string_view text) {
    const auto lowered = unicode::lowercased(text);
    std::string kept;
    for (std::size_t offset = 0; offset < lowered.size();) {
        const auto start = offset;
        // nextCodePoint moves offset past the code point it reads, so start to offset spans
        // exactly that code point's bytes.
        if (!unicode::isPunctuation(unicode::nextCodePoint(lowered, offset)))
            kept.append(lowered, start, offset - start);
    }
    return kept;
}

struct Spotted {
    CustomVocabularyTerm term;
    float score;
    double startTime;
};

} // namespace

CanaryKeywordBooster::CanaryKeywordBooster(CtcKeywordSpotter spotter, std::shared_ptr<const CtcTokenizer> tokenizer,
                                           float minScore, float minSimilarity, float maxSimilarity, bool insertOnMiss,
                                           float insertScoreFloor)
    : spotter_(std::move(spotter)), tokenizer_(std::move(tokenizer)), minScore_(minScore),
      minSimilarity_(minSimilarity), maxSimilarity_(maxSimilarity), insertOnMiss_(insertOnMiss),
      insertScoreFloor_(insertScoreFloor) {}

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor, const CtcModelsOptions& options) {
    constexpr auto variant = CtcModelVariant::ctc110m;
    auto models = CtcModels::load(CtcModels::download(std::nullopt, variant, false, options), variant, options);
    auto tokenizer = CtcTokenizer::load(options.fileSystem());
    return CanaryKeywordBooster(CtcKeywordSpotter(std::move(models), ContextBiasingConstants::defaultBlankId),
                                std::move(tokenizer), minScore, minSimilarity, 0.97f, insertOnMiss, insertScoreFloor);
}

CustomVocabularyContext CanaryKeywordBooster::tokenized(const CustomVocabularyContext& vocabulary) const {
    auto result = vocabulary;
    for (auto& term : result.terms) {
        // Ids that came with the term are kept; an empty list counts as none and is encoded from
        // the term's text.
        if (term.ctcTokenIds() && !term.ctcTokenIds()->empty()) continue;
        term = CustomVocabularyTerm(term.text(), term.weight(), term.aliases(), term.tokenIds(),
                                    tokenizer_->encode(term.text()));
    }
    return result;
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript,
                                                         std::span<const float> audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
    const auto spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, tokenized(vocabulary), minScore_);
    std::vector<Spotted> records;
    for (const auto& detection : spotted.detections) {
        // The negated comparison also drops a NaN score, which "score < minScore_" would let
        // through.
        if (!(detection.score >= minScore_)) continue;
        const auto same = std::find_if(records.begin(), records.end(), [&](const Spotted& r) {
            return r.term.textLowercased() == detection.term.textLowercased();
        });
        // One record stays per lower-cased term text, the one with the highest score; on equal
        // scores the earlier detection stays.
        if (same == records.end()) {
            records.push_back({detection.term, detection.score, detection.startTime});
        } else if (detection.score > same->score) {
            *same = {detection.term, detection.score, detection.startTime};
        }
    }
    Result result;
    for (const auto& record : records)
        result.detected.push_back(record.term.text());
    std::sort(result.detected.begin(), result.detected.end());
    if (records.empty()) {
        result.text = transcript;
        return result;
    }
    // Terms with more words go first, so a long term can claim its run before a shorter one
    // changes part of it. Within a word count the higher score leads, and full ties keep detection
    // order.
    std::stable_sort(records.begin(), records.end(), [](const Spotted& a, const Spotted& b) {
        const auto wordsA = blankSeparated(a.term.text()).size(), wordsB = blankSeparated(b.term.text()).size();
        if (wordsA != wordsB) return wordsA > wordsB;
        return a.score > b.score;
    });

    auto words = blankSeparated(transcript);
    // The floor of one millisecond keeps the division below from dividing by zero when there are
    // no samples.
    const double duration = std::max(static_cast<double>(audioSamples.size()) / CtcKeywordSpotter::sampleRate, 0.001);
    for (const auto& record : records) {
        const auto termWords = blankSeparated(record.term.text());
        const auto n = std::max<std::size_t>(termWords.size(), 1);
        // The text is joined again for each record, so a term that an earlier edit brought in,
        // perhaps as part of a longer term, is not written twice.
        if (unicode::lowercased(joined(words)).find(record.term.textLowercased()) != std::string::npos) continue;
        std::optional<std::size_t> window;
        float best = 0;
        for (std::size_t j = 0; words.size() >= n && j + n <= words.size(); ++j) {
            const float similarity =
                VocabularyRescorer::stringSimilarity(normalize(joined(words, j, n)), record.term.textLowercased());
            // The strict comparison keeps the leftmost of equally similar runs, and leaves window
            // empty when no run scores above zero.
            if (similarity > best) {
                best = similarity;
                window = j;
            }
        }
        // The lower bound is inclusive and the upper one exclusive: with a maximum of 0.97, a run
        // scoring exactly 0.97 is not overwritten.
        if (window && minSimilarity_ <= best && best < maxSimilarity_) {
            const auto at = words.begin() + static_cast<std::ptrdiff_t>(*window);
            words.erase(at, at + static_cast<std::ptrdiff_t>(n));
            // The position is computed afresh from the index because erase invalidated the
            // iterator.
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(*window), termWords.begin(), termWords.end());
            result.applied.push_back(record.term.text());
            continue;
        }
        if (!insertOnMiss_ || record.score < insertScoreFloor_ || words.empty()) continue;
        double ratio = record.startTime / duration;
        // clamp would pass a NaN on, and converting that to an index is undefined. Example: a term
        // heard at 2 s of 8 s in a text of 10 words gives 0.25 * 10 = 2.5, which rounds to 3, so
        // it goes in after the third word.
        ratio = std::isnan(ratio) ? 0.0 : std::clamp(ratio, 0.0, 1.0);
        const auto position =
            std::min(static_cast<std::size_t>(std::round(ratio * static_cast<double>(words.size()))), words.size());
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(position), termWords.begin(), termWords.end());
        result.applied.push_back(record.term.text());
    }
    result.text = joined(words);
    return result;
}

} // namespace norvox
