/*
 * Decodes several sources together, one token per step, keeping at most beamSize open beams for
 * each. A step gathers the beams of unfinished sources into one batch, runs the decoder, then
 * edits and normalises each row in parallel. After that each source picks its best continuations,
 * applies its forced prefix, sets ended hypotheses aside and rebuilds its beams. A source leaves
 * the batch once enough hypotheses have finished or the last step is reached. Rows are matched to
 * beams by order alone, so gathering and selection must walk the sources in the same way.
 */
#include "platform/ctranslate2/BeamSearch.hpp"

#include "platform/accelerate/ComputePool.hpp"
#include "platform/ctranslate2/TransformerMath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>

namespace platform::ctranslate2 {
namespace {

// The score of the continuations a forced prefix token pushes aside.
constexpr float pushedAside = -1e10f;
// The lowest finite float, not minus infinity: a forbidden token keeps a finite score and can
// still fill a candidate list when nothing better is left.
constexpr float forbidden = std::numeric_limits<float>::lowest();

// One open hypothesis. The newest id has not been through the decoder yet; the next step feeds it
// together with the cache.
struct Beam {
    std::vector<std::size_t> ids; // chosen so far, without the start token
    float score = 0;              // log-probability sum
    DecoderCache cache;
};

// A possible next token. `beam` is the row within its own source, not within the whole batch.
struct Candidate {
    float score;
    std::size_t beam;
    std::size_t token;
};

// The search state of one input. The pointers borrow from the arguments of run, which must stay
// alive throughout.
struct Source {
    const CrossAttentionMemory* memory;
    std::size_t start;
    const std::vector<std::size_t>* prefix;
    std::vector<Beam> beams;
    std::vector<SearchHypothesis> finished;
    bool done = false;
};

// Whether `ids` ends with `tail`.
bool endsWith(const std::vector<std::size_t>& ids, std::span<const std::size_t> tail) {
    return tail.size() <= ids.size() &&
           std::equal(tail.begin(), tail.end(), ids.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

// The logits processors, in place on one beam's row: the repetition penalty edits logits, the
// other rules forbid tokens outright.
void processLogits(std::span<float> logits, const std::vector<std::size_t>& ids, std::size_t step,
                   const SearchOptions& options) {
    if (options.repetitionPenalty != 1) {
        // Duplicates are removed so that a token is penalised once, however often it occurred.
        std::vector<std::size_t> seen(ids);
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        for (auto id : seen) {
            float& x = logits[id];
            // Dividing a negative logit would raise it, so the sign decides: with a penalty of 2,
            // 3 becomes 1.5 and -3 becomes -6.
            x = x < 0 ? x * options.repetitionPenalty : x / options.repetitionPenalty;
        }
    }
    if (step < options.minLength) logits[options.endId] = forbidden;
    // The size test guarantees that n - 1 ids exist to look back on. With n = 3 and ids 5 6 7 5 6,
    // the last pair 5 6 also stands at the start, so 7 is forbidden.
    if (const auto n = options.noRepeatNgramSize; n > 0 && ids.size() + 1 >= n) {
        // Every earlier place where the last n - 1 tokens occurred forbids the token that followed.
        const std::span<const std::size_t> last(ids.end() - static_cast<std::ptrdiff_t>(n - 1), ids.end());
        for (std::size_t i = 0; i + n <= ids.size(); ++i)
            if (std::equal(last.begin(), last.end(), ids.begin() + static_cast<std::ptrdiff_t>(i)))
                logits[ids[i + n - 1]] = forbidden;
    }
    // A sequence 4 9 forbids 9 right after 4. A sequence of one token has an empty beginning,
    // which matches everywhere, so that token is forbidden at each step.
    for (const auto& sequence : options.suppressedSequences)
        if (!sequence.empty() && endsWith(ids, std::span(sequence).first(sequence.size() - 1)))
            logits[sequence.back()] = forbidden;
}

// The `count` best continuations of the rows of `width` logits: each scored by its log-softmax
// (the logit minus its row's shift) plus its row's score, best first; on equal scores the lower
// row, then the lower token first.
std::vector<Candidate> best(std::span<const float> logits, std::size_t width, std::span<const float> shifts,
                            std::span<const float> scores, std::size_t count) {
    // Blocks whose largest logit cannot enter the list are passed over whole: a continuation's
    // score never falls as its logit rises. Once the list is full, few blocks hold one that enters.
    constexpr std::size_t block = 64;
    // `count` must be at least 1, since a full list is read through its last entry. The extra slot
    // holds the entry that is inserted before the worst is dropped.
    std::vector<Candidate> top;
    top.reserve(count + 1);
    for (std::size_t r = 0; r < shifts.size(); ++r) {
        const float* row = logits.data() + r * width;
        const auto scored = [&](float logit) { return (logit - shifts[r]) + scores[r]; };
        // The comparison is strict, so a later continuation with an equal score cannot push out an
        // earlier one.
        const auto enters = [&](float score) { return top.size() < count || score > top.back().score; };
        for (std::size_t first = 0; first < width; first += block) {
            const auto last = std::min(width, first + block);
            if (top.size() == count && !enters(scored(largestFinite(row + first, last - first)))) continue;
            for (auto t = first; t < last; ++t) {
                const float score = scored(row[t]);
                if (!enters(score)) continue;
                // Finds the first entry with a lower score, which places a newcomer behind its
                // equals: -2 goes after both -2 entries in -1, -2, -2, -3.
                const auto at = std::upper_bound(top.begin(), top.end(), score,
                                                 [](float value, const Candidate& c) { return value > c.score; });
                top.insert(at, Candidate{score, r, t});
                if (top.size() > count) top.pop_back();
            }
        }
    }
    return top;
}

} // namespace

// The checks read the members because `options` has already been moved from. Testing for finite
// values also rejects NaN, which would slip through the range comparisons.
BeamSearch::BeamSearch(const TransformerDecoder& decoder, SearchOptions options, LogitForm logitForm)
    : decoder_(decoder), options_(std::move(options)), logitForm_(logitForm) {
    if (!logitFormAvailable(logitForm_)) throw std::invalid_argument("this processor does not run the logit form");
    if (options_.beamSize == 0) throw std::invalid_argument("the beam size must be at least 1");
    if (options_.hypotheses == 0 || options_.hypotheses > options_.beamSize)
        throw std::invalid_argument("the number of hypotheses must be between 1 and the beam size");
    if (!std::isfinite(options_.patience) || options_.patience <= 0)
        throw std::invalid_argument("the patience must be a finite number above 0");
    if (!std::isfinite(options_.lengthPenalty)) throw std::invalid_argument("the length penalty must be finite");
    if (!std::isfinite(options_.repetitionPenalty) || options_.repetitionPenalty <= 0)
        throw std::invalid_argument("the repetition penalty must be a finite number above 0");
    if (options_.maxLength == 0) throw std::invalid_argument("the maximum decoding length must be at least 1");
}

std::vector<std::vector<SearchHypothesis>> BeamSearch::run(const std::vector<CrossAttentionMemory>& memories,
                                                           const std::vector<std::size_t>& starts,
                                                           const std::vector<std::vector<std::size_t>>& prefixes,
                                                           DecodingProfile* profile) const {
    if (starts.size() != memories.size() || prefixes.size() != memories.size())
        throw std::invalid_argument("a search needs one start token and one prefix per source");
    const auto& o = options_;
    const std::size_t beamSize = o.beamSize;
    // The number of finished hypotheses that ends a source's search: a beam of 4 with patience 1.5
    // wants 6, and with patience 0.1 the product rounds to 0 and is raised to 1.
    const std::size_t wanted =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(static_cast<double>(beamSize) * o.patience)));
    // Positions past the model's last cannot be decoded: the last one ends every hypothesis.
    const std::size_t maxLength = std::min(o.maxLength, decoder_.positionCount());

    std::vector<Source> sources;
    for (std::size_t s = 0; s < memories.size(); ++s) {
        sources.push_back(Source{&memories[s], starts[s], &prefixes[s], {}, {}});
        // One empty beam is enough to start: the first step fans out from its single row, whereas
        // several identical beams would yield duplicate hypotheses.
        sources.back().beams.push_back(Beam{{}, 0, {}});
    }

    std::vector<float> logits;
    for (std::size_t step = 0; step < maxLength; ++step) {
        const bool last = step + 1 == maxLength;
        // Rebuilt at each step, because the beams these pointers refer to are replaced at its end.
        std::vector<std::size_t> tokens;
        std::vector<DecoderCache*> caches;
        std::vector<const CrossAttentionMemory*> rowMemories;
        std::vector<Beam*> rowBeams;
        for (auto& source : sources) {
            if (source.done) continue;
            for (auto& beam : source.beams) {
                tokens.push_back(beam.ids.empty() ? source.start : beam.ids.back());
                caches.push_back(&beam.cache);
                rowMemories.push_back(source.memory);
                rowBeams.push_back(&beam);
            }
        }
        if (tokens.empty()) break;
        decoder_.step(tokens, step, caches, rowMemories, logits, profile);
        if (profile) ++profile->steps;
        const DecodingProfile::Timer timer(DecodingProfile::slot(profile, &DecodingProfile::search));
        const std::size_t width = logits.size() / tokens.size();
        std::vector<float> shifts(tokens.size()), scores(tokens.size());
        // Each task touches only its own row, shift and score. The shift is taken after the rules
        // have edited the row, so probabilities are normalised over the edited logits.
        decoder_.pool().parallelFor(tokens.size(), [&](std::size_t r) {
            const std::span<float> row(logits.data() + r * width, width);
            if (!allFinite(logitForm_, row))
                throw std::runtime_error("the model gave a logit that is not a finite number");
            processLogits(row, rowBeams[r]->ids, step, o);
            shifts[r] = logSoftmaxShift(logitForm_, row);
            scores[r] = rowBeams[r]->score;
        });

        std::size_t firstRow = 0;
        for (auto& source : sources) {
            if (source.done) continue;
            const std::size_t rows = source.beams.size();
            // A row has one end token and there are at most beamSize rows, so twice the beam size
            // leaves enough other tokens to replace every beam that ends, given a large enough
            // vocabulary.
            auto candidates = best(std::span<const float>(logits.data() + firstRow * width, rows * width), width,
                                   std::span(shifts).subspan(firstRow, rows), std::span(scores).subspan(firstRow, rows),
                                   std::min(2 * beamSize, rows * width));
            firstRow += rows;

            const auto& prefix = *source.prefix;
            if (step < prefix.size()) {
                // While the prefix lasts, every candidate becomes its next token on beam 0. The
                // first scores 0, so forced tokens cost nothing; the rest score so low that the
                // first beam's continuations outrank theirs once the search is free.
                for (std::size_t k = 0; k < candidates.size(); ++k)
                    candidates[k] = Candidate{k == 0 ? 0.0f : pushedAside, 0, prefix[step]};
            } else if (!prefix.empty() && step == prefix.size()) {
                // On the first free step the end token counts only as the top candidate. Lower
                // down it is swapped for token 0 with a score that keeps it out of contention.
                for (std::size_t k = 1; k < candidates.size(); ++k)
                    if (candidates[k].token == o.endId) candidates[k] = Candidate{pushedAside, candidates[k].beam, 0};
            }

            std::vector<Candidate> alive;
            // Candidates beyond the beam size stand in for beams that end. With a beam of 2 and
            // tokens end, 8, 5, end, the first finishes, 5 takes its place and 8 goes on as well.
            std::size_t spare = beamSize;
            for (std::size_t k = 0; k < std::min(beamSize, candidates.size()); ++k) {
                const auto& c = candidates[k];
                // An end token inside the forced prefix does not finish the hypothesis. On the
                // last step every candidate finishes, whatever its token.
                if (!last && !(c.token == o.endId && step >= prefix.size())) {
                    alive.push_back(c);
                    continue;
                }
                auto ids = source.beams[c.beam].ids;
                ids.push_back(c.token);
                source.finished.push_back(SearchHypothesis{std::move(ids), c.score});
                while (spare < candidates.size() && candidates[spare].token == o.endId)
                    ++spare;
                if (spare < candidates.size()) alive.push_back(candidates[spare++]);
            }
            // Clearing the beams drops the open hypotheses and their caches; only finished ones
            // reach the results.
            if (last || alive.empty() || source.finished.size() >= wanted) {
                source.done = true;
                source.beams.clear();
                continue;
            }

            // Each new beam takes its origin's cache: moved by the last beam that uses it, copied (one
            // pointer per step) before.
            std::vector<std::size_t> uses(rows);
            for (const auto& c : alive)
                ++uses[c.beam];
            std::vector<Beam> beams;
            for (const auto& c : alive) {
                auto& origin = source.beams[c.beam];
                Beam beam{origin.ids, c.score, {}};
                beam.ids.push_back(c.token);
                // If two beams share an origin, the count falls from 2 to 1 and the first copies,
                // then to 0 and the second moves. Moving sooner would leave the second without its
                // cache.
                beam.cache = --uses[c.beam] == 0 ? std::move(origin.cache) : origin.cache;
                beams.push_back(std::move(beam));
            }
            source.beams = std::move(beams);
        }
    }

    std::vector<std::vector<SearchHypothesis>> results;
    for (auto& source : sources) {
        auto& finished = source.finished;
        // The length includes the closing token, so it is at least 1. A score of -6 over 4 ids
        // with penalty 1 becomes -1.5, which favours longer hypotheses when the penalty is
        // positive.
        for (auto& h : finished)
            if (o.lengthPenalty != 0)
                h.score /= static_cast<float>(std::pow(static_cast<double>(h.ids.size()), o.lengthPenalty));
        // Sorting follows the length adjustment, which can change the ranking; equal scores keep
        // the order in which they finished.
        std::stable_sort(finished.begin(), finished.end(),
                         [](const SearchHypothesis& a, const SearchHypothesis& b) { return a.score > b.score; });
        if (finished.size() > o.hypotheses) finished.resize(o.hypotheses);
        results.push_back(std::move(finished));
    }
    return results;
}

} // namespace platform::ctranslate2
