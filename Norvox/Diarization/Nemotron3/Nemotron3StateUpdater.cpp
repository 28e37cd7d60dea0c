/*
 * Folds one model call into the streaming state. update checks every length it will index before
 * it writes anything, then joins the FIFO rows with the chunk's core in a temporary list and
 * decides how many of the oldest rows leave. moveIntoCache takes those rows, either appending them
 * or compressing the cache, and only then is the remainder written back as the new FIFO. The
 * model's output rows are laid out as cache, FIFO, chunk, so the stored lengths must still be the
 * ones the inference was packed with.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3StateUpdater.hpp"

#include "Norvox/Diarization/CountArithmetic.hpp"
#include "Norvox/Diarization/Nemotron3/Nemotron3Error.hpp"
#include "Norvox/Diarization/SortformerError.hpp"
#include "Norvox/Diarization/SortformerStateUpdater.hpp"

#include <algorithm>
#include <string>

namespace norvox {
namespace {

std::string shortBy(const char* what, std::size_t needed, std::size_t available) {
    return std::string(what) + " holds " + std::to_string(available) + " values, the update reads " +
           std::to_string(needed);
}

// Only a shortage throws; longer lists pass, and their surplus is not read.
void requireValues(const char* what, std::span<const float> values, std::size_t needed) {
    if (values.size() < needed) throw Nemotron3Error::invalidState(shortBy(what, needed, values.size()));
}

std::vector<float> joined(std::span<const float> first, std::span<const float> second) {
    std::vector<float> out(first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// Writes `rows` at the front of the fixed buffer and zeroes everything after them.
void overwriteFront(std::vector<float>& buffer, std::span<const float> rows) {
    // The rows must fit the buffer, since nothing here stops the copy at its end. Empty rows leave
    // the buffer all zero.
    std::copy(rows.begin(), rows.end(), buffer.begin());
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(rows.size()), buffer.end(), 0.0f);
}

} // namespace

// The embedding's length is not checked here but on each update, so a short one shows up as a
// throw there.
Nemotron3StateUpdater::Nemotron3StateUpdater(const Nemotron3Config& config, std::vector<float> silenceEmbedding)
    : config_(config), silenceEmbedding_(std::move(silenceEmbedding)) {}

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   std::span<const float> chunkEmbeddings, std::int64_t chunkEncLength,
                                                   std::span<const float> predictions,
                                                   std::span<const float> highResPredictions, std::int64_t lc,
                                                   std::int64_t rc) const {
    config_.checkGeometry();
    const auto n = config_.numSpeakers, D = config_.preEncoderDims, u = config_.upsampleFactor;
    const auto E = config_.chunkEncFrames();
    const auto L = state.spkcacheLength, C = state.fifoLength;
    // Keeps E - lc - rc from going negative where the core length is capped below.
    if (lc < 0 || rc < 0 || lc + rc > E)
        throw Nemotron3Error::invalidState("contexts " + std::to_string(lc) + " + " + std::to_string(rc) +
                                           " do not fit a chunk of " + std::to_string(E) + " frames");
    if (L < 0 || L > config_.spkcacheLen || C < 0 || C > config_.fifoLen)
        throw Nemotron3Error::invalidState("cache length " + std::to_string(L) + " or FIFO length " +
                                           std::to_string(C) + " is outside the buffers");
    // The state's buffers are checked at full capacity, not just the valid rows, because the
    // write-back fills them from the front and counts on that room.
    requireValues("the speaker cache", state.spkcache, size(config_.spkcacheLen * D));
    requireValues("the speaker-cache probabilities", state.spkcachePreds, size(config_.spkcacheLen * n));
    requireValues("the FIFO", state.fifo, size(config_.fifoLen * D));
    requireValues("the FIFO probabilities", state.fifoPreds, size(config_.fifoLen * n));
    requireValues("the silence embedding", silenceEmbedding_, size(D));

    // The valid length includes the left context, so that is taken off first, and the cap keeps
    // right-context frames out of the core. With E = 8, lc = 1 and rc = 1, a valid length of 8
    // gives 6 core frames, 4 gives 3, and 1 gives none.
    const auto a = std::min(std::max<std::int64_t>(chunkEncLength - lc, 0), E - lc - rc);
    const auto coreStart = L + C + lc;
    // Rows are needed only up to the end of the core; the right context's rows may be absent.
    requireValues("speaker_preds", predictions, size((coreStart + a) * n));
    requireValues("speaker_preds_10ms", highResPredictions, size(u * (coreStart + a) * n));
    requireValues("chunk_pre_encode_embs", chunkEmbeddings, size((lc + a) * D));

    // Each encoder frame has u fine rows, so the slice scales by u. With u = 8, coreStart = 16 and
    // a = 6 it takes rows 128 to 175, 48 in all.
    Nemotron3ChunkResult result{{highResPredictions.begin() + static_cast<std::ptrdiff_t>(u * coreStart * n),
                                 highResPredictions.begin() + static_cast<std::ptrdiff_t>(u * (coreStart + a) * n)},
                                u * a,
                                n};

    // The FIFO's rows followed by the core, with the model's fresh probabilities of both.
    const auto combined =
        joined(std::span(state.fifo).first(size(C * D)), chunkEmbeddings.subspan(size(lc * D), size(a * D)));
    // Row i here belongs to row i of combined. The FIFO's part comes from this call's output, not
    // from state.fifoPreds, so waiting rows are rescored on every call.
    const auto combinedPreds =
        joined(predictions.subspan(size(L * n), size(C * n)), predictions.subspan(size(coreStart * n), size(a * n)));
    const auto T = C + a;
    // An overflow moves at least spkcacheUpdatePeriod rows, which keeps compressions rare, and
    // never more than exist. With fifoLen = 40, a period of 10, C = 38 and a = 6, T is 44 and 10
    // rows leave, so 34 stay. Taking at least T - fifoLen ensures the rest fits.
    std::int64_t pop = 0;
    if (a == 0)
        pop = C;
    else if (T > config_.fifoLen)
        pop = std::min(T, std::max(config_.spkcacheUpdatePeriod, T - config_.fifoLen));

    // The cache first: a compression that fails leaves the whole state as it was.
    if (pop > 0)
        moveIntoCache(state, predictions.first(size(L * n)), std::span(combined).first(size(pop * D)),
                      std::span(combinedPreds).first(size(pop * n)), pop);
    // The rows left shift to the front, which is safe because combined is a copy. When everything
    // was popped, this clears the FIFO.
    overwriteFront(state.fifo, std::span(combined).subspan(size(pop * D)));
    overwriteFront(state.fifoPreds, std::span(combinedPreds).subspan(size(pop * n)));
    state.fifoLength = T - pop;
    return result;
}

void Nemotron3StateUpdater::moveIntoCache(Nemotron3StreamingState& state, std::span<const float> cachePredictions,
                                          std::span<const float> popped, std::span<const float> poppedPreds,
                                          std::int64_t pop) const {
    const auto n = config_.numSpeakers, D = config_.preEncoderDims;
    const auto L = state.spkcacheLength, X = L + pop;
    // Rows are simply appended while they fit. After a compression the length equals the capacity,
    // so the next pop always takes the path below.
    if (X <= config_.spkcacheLen) {
        std::copy(popped.begin(), popped.end(), state.spkcache.begin() + static_cast<std::ptrdiff_t>(L * D));
        std::copy(poppedPreds.begin(), poppedPreds.end(),
                  state.spkcachePreds.begin() + static_cast<std::ptrdiff_t>(L * n));
        state.spkcacheLength = X;
        return;
    }
    // Before the first compression the stored cache probabilities were never scored: this
    // call's probabilities of the cache rows stand in for them.
    const auto storedPreds = std::span<const float>(state.spkcachePreds).first(size(L * n));
    // Holds more rows than the cache can: with a capacity of 100, L = 95 and pop = 10, 105 rows go
    // in to be cut back to 100.
    const auto embeddings = joined(std::span<const float>(state.spkcache).first(size(L * D)), popped);
    const auto preds = joined(state.spkcacheCompressed ? storedPreds : cachePredictions, poppedPreds);
    auto how = SortformerStateUpdater::compressionOf(config_);
    how.complement = SortformerStateUpdater::ComplementTerm::flooredComplement;
    how.latestBonus = SortformerStateUpdater::LatestBonus::positiveOnFinite;
    SortformerStateUpdater::Compressed kept;
    // The state is still untouched here, so the rethrow keeps the promise that a failed update
    // changes nothing, and callers see one error type.
    try {
        kept = SortformerStateUpdater::compress(embeddings, preds, X, silenceEmbedding_, how);
    } catch (const SortformerError& error) {
        throw Nemotron3Error::invalidState(error.text());
    }
    overwriteFront(state.spkcache, kept.embeddings);
    overwriteFront(state.spkcachePreds, kept.preds);
    // The cache now counts as full whatever the selection filled it with, and the flag makes later
    // compressions use the probabilities stored here.
    state.spkcacheLength = config_.spkcacheLen;
    state.spkcacheCompressed = true;
}

} // namespace norvox
