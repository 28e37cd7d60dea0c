/*
 * Advances the streaming state after one model call and returns the call's confirmed and tentative
 * predictions. The predictions come as one frame-major block of cache, FIFO and chunk frames; the
 * chunk's core joins the FIFO, the oldest FIFO frames move on to the speaker cache, and a cache
 * past its capacity is compressed by scoring frames per speaker and keeping the best. The steps
 * run in that order, because each one reads lengths the one before has set. Embeddings and
 * predictions of the same frames live in separate vectors and have to grow and shrink by equal
 * frame counts.
 */
#include "Norvox/Diarization/SortformerStateUpdater.hpp"

#include "Norvox/Diarization/CountArithmetic.hpp"
#include "Norvox/Diarization/SortformerError.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

namespace norvox {
namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float logTwo = 0.6931472f;

// A score as the selections order it: NaN counts as the lowest value.
float rank(float score) {
    // A NaN compares false with everything, which would break the strict ordering
    // std::partial_sort needs.
    if (std::isnan(score)) return negativeInfinity;
    return score;
}

std::string shortBy(std::size_t needed, std::size_t available) {
    return std::to_string(needed) + " > " + std::to_string(available);
}

// A quota share truncated toward zero; invalidState when it leaves the integer range.
std::int64_t share(std::int64_t quota, float rate, const char* name) {
    const float value = static_cast<float>(quota) * rate;
    // The limit lies below 2^63, about 9.22e18, so the cast that follows is defined; a NaN or
    // infinite product fails the first test. Truncation turns 44 x 0.3 = 13.2 into 13.
    if (!std::isfinite(value) || std::abs(value) > 9.0e18f)
        throw SortformerError::invalidState(std::string(name) + " " + describeFloat(rate) + " gives no frame count");
    return static_cast<std::int64_t>(value);
}

void append(std::vector<float>& to, std::span<const float> values) {
    to.insert(to.end(), values.begin(), values.end());
}

} // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : config_(config), logger_("SortformerStateUpdater") {}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> logits) {
    std::vector<float> out(logits.size());
    std::transform(logits.begin(), logits.end(), out.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    return out;
}

void SortformerStateUpdater::checkPreconditions(const SortformerStreamingState& state, std::size_t chunkValues,
                                                std::int64_t leftContext, std::int64_t rightContext) const {
    const auto D = config_.preEncoderDims;
    if (D <= 0) throw SortformerError::invalidState("preEncoderDims " + std::to_string(D) + " is not positive");
    if (config_.numSpeakers <= 0)
        throw SortformerError::invalidState("numSpeakers " + std::to_string(config_.numSpeakers) + " is not positive");
    if (leftContext < 0)
        throw SortformerError::invalidState("left context " + std::to_string(leftContext) + " is negative");
    const auto frames = static_cast<std::int64_t>(chunkValues / size(D));
    // Written as a subtraction so that two large contexts cannot overflow a sum. With 14 frames
    // and a left context of 1, a right context of 13 passes and leaves an empty core, while 14
    // throws.
    if (rightContext > frames - leftContext)
        throw SortformerError::invalidState("contexts " + std::to_string(leftContext) + " + " +
                                            std::to_string(rightContext) + " exceed the chunk's " +
                                            std::to_string(frames) + " frames");
    // Sizes of the compressed cache; a negative one would wrap to a huge allocation.
    if (config_.spkcacheLen < 0 || config_.spkcacheSilFramesPerSpk < 0)
        throw SortformerError::invalidState("speaker-cache sizes " + std::to_string(config_.spkcacheLen) + " and " +
                                            std::to_string(config_.spkcacheSilFramesPerSpk) + " must not be negative");
    // The chunk-length check multiplies the frames the contexts announce by the width.
    std::int64_t announced = 0;
    if (__builtin_sub_overflow(frames, rightContext, &announced) || __builtin_mul_overflow(announced, D, &announced))
        throw SortformerError::invalidState("right context " + std::to_string(rightContext) +
                                            " leaves the 64-bit range");
    // The negated form also refuses NaN. getLogPredScores clamps a probability between 0 and 1 -
    // threshold, and std::clamp requires the upper bound not to be below the lower.
    if (!(config_.predScoreThreshold <= 1.0f))
        throw SortformerError::invalidState("predScoreThreshold " + describeFloat(config_.predScoreThreshold) +
                                            " is not at most 1");
    if (state.meanSilenceEmbedding.size() < size(D))
        throw SortformerError::invalidState("the state holds " + std::to_string(state.meanSilenceEmbedding.size()) +
                                            " silence values for " + std::to_string(D) + " dimensions");
    if (state.spkcache.size() != size(state.spkcacheLength) * size(D) ||
        state.fifo.size() != size(state.fifoLength) * size(D))
        throw SortformerError::invalidState("the cache or FIFO lengths do not match their embeddings");
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
    checkPreconditions(state, chunk.size(), leftContext, rightContext);
    const auto n = size(config_.numSpeakers), D = size(config_.preEncoderDims);
    const auto L = size(state.spkcacheLength), M = size(state.fifoLength);
    const auto lc = size(leftContext);

    if (M > 0) {
        if (preds.size() < (L + M) * n)
            throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                           shortBy((L + M) * n, preds.size()));
        // This call predicted the FIFO frames again, and its values replace the stored ones. With
        // L = 188, M = 40 and four speakers that is the range 752 to 912, end excluded.
        state.fifoPreds.emplace(preds.begin() + static_cast<std::ptrdiff_t>(L * n),
                                preds.begin() + static_cast<std::ptrdiff_t>((L + M) * n));
    }
    const auto core = cutCore(chunk, leftContext, rightContext);
    const auto C = chunk.size() / D;
    const auto K = core.size() / D;
    // P is the first core frame within preds. With L = 188, M = 40, a chunk of 14 frames and
    // contexts of 1 and 7, K is 6 and P is 229: frames 229 to 234 are confirmed, 235 to 241
    // tentative, and frame 228, the left context, goes into neither.
    const auto P = L + M + lc;
    // cutCore has ruled out a negative right context, so the core ends within the chunk and this
    // one test covers both ranges; the inner one merely selects the message.
    if (preds.size() < (L + M + C) * n) {
        if (preds.size() >= (P + K) * n)
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for tentative predictions in streaming update: " +
                shortBy((L + M + C) * n, preds.size()));
        throw SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: " +
                                                       shortBy((P + K) * n, preds.size()));
    }
    StreamingUpdateResult result;
    result.numSpeakers = config_.numSpeakers;
    result.confirmed.assign(preds.begin() + static_cast<std::ptrdiff_t>(P * n),
                            preds.begin() + static_cast<std::ptrdiff_t>((P + K) * n));
    result.tentative.assign(preds.begin() + static_cast<std::ptrdiff_t>((P + K) * n),
                            preds.begin() + static_cast<std::ptrdiff_t>((L + M + C) * n));

    // Up to here no embedding or length has changed, so the length errors above leave the frames
    // of the state as they were. Only the core is stored; the context frames on either side are
    // not.
    append(state.fifo, core);
    state.fifoLength = static_cast<std::int64_t>(M + K);
    if (!state.fifoPreds) state.fifoPreds.emplace();
    append(*state.fifoPreds, result.confirmed);

    if (state.fifoLength > config_.fifoLen) {
        // At least the excess leaves, at least one update period, and never more than the FIFO
        // holds. With a limit of 40, a period of 30 and 46 frames, the excess is 6, so 30 are
        // popped and 16 stay.
        const auto pop = size(
            std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen)));
        const std::vector<float> poppedEmbeddings(state.fifo.begin(),
                                                  state.fifo.begin() + static_cast<std::ptrdiff_t>(pop * D));
        const std::vector<float> poppedPreds(state.fifoPreds->begin(),
                                             state.fifoPreds->begin() + static_cast<std::ptrdiff_t>(pop * n));
        // Done before a possible compression, which uses the silence mean as filler and so already
        // sees the popped frames.
        updateSilenceProfile(state, poppedEmbeddings, poppedPreds, static_cast<std::int64_t>(pop));
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + static_cast<std::ptrdiff_t>(pop * D));
        state.fifoPreds->erase(state.fifoPreds->begin(),
                               state.fifoPreds->begin() + static_cast<std::ptrdiff_t>(pop * n));
        state.fifoLength -= static_cast<std::int64_t>(pop);
        append(state.spkcache, poppedEmbeddings);
        state.spkcacheLength += static_cast<std::int64_t>(pop);
        if (state.spkcachePreds) append(*state.spkcachePreds, poppedPreds);
        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // The first overflow: the cache frames are scored with this call's predictions.
                state.spkcachePreds.emplace(preds.begin(), preds.begin() + static_cast<std::ptrdiff_t>(L * n));
                append(*state.spkcachePreds, poppedPreds);
            }
            compressSpkcache(state);
        }
    }
    return result;
}

std::span<const float> SortformerStateUpdater::cutCore(std::span<const float> chunk, std::int64_t leftContext,
                                                       std::int64_t rightContext) const {
    const auto D = config_.preEncoderDims;
    // Signed: a negative right context announces more frames than the chunk holds.
    const auto frames = static_cast<std::int64_t>(chunk.size()) / D;
    const auto core = frames - leftContext - rightContext;
    const auto needed = (leftContext + core) * D;
    if (needed > static_cast<std::int64_t>(chunk.size()))
        throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                       std::to_string(needed) + " > " + std::to_string(chunk.size()));
    return chunk.subspan(size(leftContext * D), size(core * D));
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
    const auto n = size(config_.numSpeakers), D = size(config_.preEncoderDims);
    for (std::size_t f = 0; f < size(frameCount); ++f) {
        float sum = 0;
        for (std::size_t s = 0; s < n && f * n + s < preds.size(); ++s)
            sum += preds[f * n + s];
        // A NaN sum makes the comparison false and is skipped too, which keeps it out of the mean
        // for good.
        if (!(sum < config_.silenceThreshold)) continue;
        // A running mean: with 3 frames averaging 0.2, a new value of 0.6 gives (0.2 x 3 + 0.6) /
        // 4 = 0.3. All dimensions need the same old count, so it rises only after the inner loop.
        const auto c = static_cast<float>(state.silenceFrameCount);
        for (std::size_t d = 0; d < D && f * D + d < embeddings.size(); ++d)
            state.meanSilenceEmbedding[d] = (state.meanSilenceEmbedding[d] * c + embeddings[f * D + d]) / (c + 1);
        ++state.silenceFrameCount;
    }
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    const auto how = compressionOf(config_);
    auto kept = compress(state.spkcache, *state.spkcachePreds, state.spkcacheLength, state.meanSilenceEmbedding, how);
    state.spkcache = std::move(kept.embeddings);
    // Set, not counted: compress always returns how.capacity frames, filling spare places with
    // silence, and that capacity has to equal spkcacheLen for the length to match the vectors.
    state.spkcacheLength = config_.spkcacheLen;
    state.spkcachePreds = std::move(kept.preds);
}

SortformerStateUpdater::Compressed SortformerStateUpdater::compress(std::span<const float> embeddings,
                                                                    std::span<const float> preds, std::int64_t frames,
                                                                    std::span<const float> silence,
                                                                    const Compression& how) {
    const auto n = how.speakers;
    const auto N = frames, Kc = how.capacity, S = how.silenceFramesPerSpeaker;
    // Each speaker's share of the cache less its silence places. 188 frames, 4 speakers and 3
    // silence frames give 47 - 3 = 44, and rates of 0.75, 1.5 and 0.5 then give 33, 66 and 22.
    const std::int64_t quota = Kc / n - S;
    const auto strong = share(quota, how.strongBoostRate, "strongBoostRate");
    const auto weak = share(quota, how.weakBoostRate, "weakBoostRate");
    const auto minPositive = share(quota, how.minPosScoresRate, "minPosScoresRate");

    auto scores = getLogPredScores(preds, N, n, how.predScoreThreshold, how.complement);
    // Has to come before the boosts, so that no boost is spent on a disabled frame.
    disableLowScores(preds, scores, N, n, minPositive);
    const bool bonus = how.latestBonus == LatestBonus::always || how.scoresBoostLatest > 0;
    for (auto i = size(Kc * n); bonus && i < scores.size(); ++i)
        if (how.latestBonus == LatestBonus::always || scores[i] != negativeInfinity) scores[i] += how.scoresBoostLatest;
    if (N >= 1) {
        // A frame among a speaker's best in both rounds gains 3 x ln 2, about 2.08, since the
        // second round ranks the scores the first has raised.
        if (strong >= 1) boostTopKScores(scores, N, n, std::min(N, strong), 2 * logTwo);
        if (weak >= 1) boostTopKScores(scores, N, n, std::min(N, weak), logTwo);
    }
    // Adds S rows of silence behind the N real frames. Infinity outranks any finite score, so with
    // S = 3 and four speakers 12 of 188 places go to silence and 176 are left for real frames.
    scores.resize(size((N + S) * n), std::numeric_limits<float>::infinity());
    const auto kept = getTopKIndices(scores, N + S, n, Kc, S, how.maxIndex);

    const auto D = size(how.width);
    Compressed out{std::vector<float>(size(Kc) * D, 0.0f), std::vector<float>(size(Kc * n), 0.0f)};
    for (std::size_t j = 0; j < size(Kc); ++j) {
        if (kept.isDisabled[j]) {
            std::copy_n(silence.begin(), D, out.embeddings.begin() + static_cast<std::ptrdiff_t>(j * D));
            continue;
        }
        const auto o = size(kept.indices[j]);
        std::copy_n(embeddings.begin() + static_cast<std::ptrdiff_t>(o * D), D,
                    out.embeddings.begin() + static_cast<std::ptrdiff_t>(j * D));
        std::copy_n(preds.begin() + static_cast<std::ptrdiff_t>(o * size(n)), size(n),
                    out.preds.begin() + static_cast<std::ptrdiff_t>(j * size(n)));
    }
    return out;
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, std::int64_t frames,
                                                            std::int64_t speakers, float threshold) {
    return getLogPredScores(preds, frames, speakers, threshold, ComplementTerm::clampedProbability);
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds, std::int64_t frames,
                                                            std::int64_t speakers, float threshold,
                                                            ComplementTerm complement) {
    const auto n = size(speakers);
    std::vector<float> scores(size(frames) * n);
    for (std::size_t f = 0; f < size(frames); ++f) {
        float frameSum = 0;
        for (std::size_t s = 0; s < n; ++s) {
            const float p = preds[f * n + s];
            // The score works out as log p of this speaker plus log(1 - p) of each other one plus
            // ln 2. At a threshold of 0.25, probabilities 0.9 and 0.1 score about 0.48 and -2.08,
            // while 0.9 and 0.9 score about -0.80 each, so overlapped speech tends below zero.
            const float a = std::log(std::clamp(p, threshold, std::numeric_limits<float>::max()));
            const float b = complement == ComplementTerm::clampedProbability
                                ? std::log1p(-std::clamp(p, 0.0f, 1.0f - threshold))
                                : std::log(std::max(1.0f - p, threshold));
            scores[f * n + s] = a - b + logTwo;
            frameSum += b;
        }
        for (std::size_t s = 0; s < n; ++s)
            scores[f * n + s] += frameSum;
    }
    return scores;
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              std::int64_t frames, std::int64_t speakers, std::int64_t minPositive) {
    const auto n = size(speakers), F = size(frames);
    std::vector<std::int64_t> positive(n, 0);
    for (std::size_t f = 0; f < F; ++f)
        for (std::size_t s = 0; s < n; ++s)
            if (preds[f * n + s] > 0.5f && scores[f * n + s] > 0) ++positive[s];
    for (std::size_t f = 0; f < F; ++f)
        for (std::size_t s = 0; s < n; ++s) {
            auto& score = scores[f * n + s];
            // With minPositive 22, a speaker with 30 positive frames loses those scored at or
            // below 0, while one with 10 keeps them, provided the probability is above 0.5. The
            // negated test disables a NaN probability as well.
            if (!(preds[f * n + s] > 0.5f) || (score <= 0 && positive[s] >= minPositive)) score = negativeInfinity;
        }
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frames, std::int64_t speakers,
                                             std::int64_t k, float amount) {
    const auto n = size(speakers);
    std::vector<std::size_t> eligible;
    // Ranking each speaker alone gives a rarely heard one boosted frames too, before all compete
    // in getTopKIndices.
    for (std::size_t s = 0; s < n; ++s) {
        eligible.clear();
        for (std::size_t f = 0; f < size(frames); ++f)
            if (rank(scores[f * n + s]) != negativeInfinity) eligible.push_back(f);
        const auto chosen = std::min(eligible.size(), size(k));
        // Higher scores first; the earlier frame among equal ones.
        std::partial_sort(eligible.begin(), eligible.begin() + static_cast<std::ptrdiff_t>(chosen), eligible.end(),
                          [&](std::size_t a, std::size_t b) {
                              const float x = scores[a * n + s], y = scores[b * n + s];
                              return x > y || (x == y && a < b);
                          });
        for (std::size_t i = 0; i < chosen; ++i)
            scores[eligible[i] * n + s] += amount;
    }
}

SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(std::span<const float> scores, std::int64_t frames,
                                                                    std::int64_t speakers, std::int64_t k,
                                                                    std::int64_t silenceFrames, std::int64_t maxIndex) {
    if (k < 1) return {};
    const auto n = size(speakers), F = size(frames);
    std::vector<std::size_t> candidates(F * n);
    std::iota(candidates.begin(), candidates.end(), 0); // flattened s x F + f
    // Flat index 7 with F = 5 is frame 2 of speaker 1.
    const auto value = [&](std::size_t flat) { return rank(scores[(flat % F) * n + flat / F]); };
    const auto m = std::min(candidates.size(), size(k));
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(m), candidates.end(),
                      [&](std::size_t a, std::size_t b) {
                          const float x = value(a), y = value(b);
                          return x > y || (x == y && a < b);
                      });
    TopK top;
    // Places start as maxIndex, the placeholder for nothing chosen; it stays where candidates run
    // out or are disabled. It must not equal a real flat index.
    top.indices.assign(size(k), maxIndex);
    for (std::size_t i = 0; i < m; ++i)
        if (value(candidates[i]) != negativeInfinity) top.indices[i] = static_cast<std::int64_t>(candidates[i]);
    // Ascending flat order groups the result by speaker and keeps time order within each group,
    // with that speaker's silence rows last.
    std::sort(top.indices.begin(), top.indices.end());
    top.isDisabled.assign(size(k), false);
    for (std::size_t j = 0; j < size(k); ++j) {
        auto& index = top.indices[j];
        if (index == maxIndex) {
            top.isDisabled[j] = true;
        } else {
            // Drops the speaker part. With 200 real and 3 silence rows F is 203, so flat index 405
            // becomes frame 202, which is past 199 and counts as silence.
            index %= frames;
            if (index >= frames - silenceFrames) top.isDisabled[j] = true;
        }
        // Keeps the index within range; callers have to look at isDisabled first, as 0 is also a
        // real frame.
        if (top.isDisabled[j]) index = 0;
    }
    return top;
}

} // namespace norvox
