/*
 * Writes a streaming speaker-cache network as MIL and computes the same outputs in plain loops.
 * The MIL works on fixed slots for cache, FIFO and chunk, masks the rows that hold no frame, and
 * gathers the results so that valid rows come first without gaps. The loops join only the valid
 * rows from the start and so need neither mask nor gather. Both use the same layer objects, which
 * keeps their weights equal. Between calls, update carries the chunk's embeddings into the FIFO
 * and cache that the next call reads.
 */
#include "tests/support/MilSpeakerCacheEncoder.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace testsupport::mil {
namespace {

constexpr std::int64_t bands = 128;
constexpr std::int64_t subsampling = 8;
constexpr std::int64_t width = SpeakerCacheEncoder::width;
constexpr std::int64_t attentionWidth = 32; // of the attention's queries and keys

Matrix sigmoids(Matrix x) {
    for (auto& v : x)
        v = 1 / (1 + std::exp(-v));
    return x;
}

} // namespace

// Each layer is seeded at its own offset from `seed`, so moving an offset changes the reference
// values. The finer head is sized for at least one row per frame, which keeps it from having no
// outputs when upsample is 0; it is then never applied.
SpeakerCacheEncoder::SpeakerCacheEncoder(Geometry geometry, std::uint64_t seed)
    : geometry_(geometry), preEncoder_(width, bands, seed, 0.25), preEncoderNorm_(width, seed + 1),
      attention_(width, attentionWidth, seed + 2, 0.15),
      speakers_(static_cast<int>(geometry.speakers), width, seed + 5, 0.1),
      finer_(static_cast<int>(geometry.speakers * std::max<std::int64_t>(geometry.upsample, 1)), width, seed + 6, 0.1) {
}

SpeakerCacheEncoder::Written SpeakerCacheEncoder::write(MilWriter& mil) const {
    const auto [melFrames, cacheFrames, fifoFrames, speakers, upsample] = geometry_;
    const auto encoderFrames = melFrames / subsampling;
    const auto total = rows();
    Written written;
    const Dims frames{1, encoderFrames, width};
    const auto mean = writeFrameMeans(mil, "chunk", encoderFrames, subsampling, bands);
    written.embeddings = preEncoderNorm_.write(mil, preEncoder_.write(mil, mean, frames), frames);
    // Adding 7 before the floor division rounds up, so a partly filled encoder frame counts as
    // valid: 17 mel frames give 24 / 8 = 3. apply computes the same number.
    written.validFrames =
        mil.op("floor_div",
               {{"x", mil.op("add", {{"x", "chunk_lengths"}, {"y", mil.integer(subsampling - 1)}}, "int32", {1})},
                {"y", mil.integer(subsampling)}},
               "int32", {1});

    const Dims sequence{1, total, width};
    const auto all =
        mil.op("concat", {{"values", "(spkcache, fifo, " + written.embeddings + ")"}, {"axis", mil.integer(1)}}, "fp32",
               sequence);
    const auto row =
        mil.op("range_1d", {{"end", mil.integer(total)}, {"start", mil.integer(0)}, {"step", mil.integer(1)}}, "int32",
               {total});
    const auto binary = [&](const std::string& kind, const std::string& x, const std::string& y, const char* type) {
        return mil.op(kind, {{"x", x}, {"y", y}}, type, {total});
    };
    // the rows of [cache, FIFO, chunk] that hold frames
    const auto within = [&](std::int64_t first, const std::string& count) {
        // True where first <= row < first + count: a slot starting at 10 with 2 frames marks rows
        // 10 and 11.
        return binary(
            "logical_and", binary("greater_equal", row, mil.integer(first), "bool"),
            binary("less", row, mil.op("add", {{"x", count}, {"y", mil.integer(first)}}, "int32", {1}), "bool"),
            "bool");
    };
    // Each slot starts at a fixed row and is filled from its start, so unused rows can lie between
    // the valid parts of two slots.
    const auto held = binary(
        "logical_or", binary("logical_or", within(0, "spkcache_lengths"), within(cacheFrames, "fifo_lengths"), "bool"),
        within(cacheFrames + fifoFrames, written.validFrames), "bool");
    // One mask over the attended rows, shaped to broadcast over the batch and the attending rows.
    const auto mask = mil.op(
        "reshape",
        {{"x",
          writeValidityMask(mil, mil.op("cast", {{"x", held}, {"dtype", mil.text("fp32")}}, "fp32", {total}), {total})},
         {"shape", mil.integers({1, 1, total})}},
        "fp32", {1, 1, total});
    const auto hidden = attention_.write(mil, all, mask, sequence);
    // written order: the L cache rows, the M FIFO rows, then the chunk's rows
    const auto cached = mil.op("add", {{"x", "spkcache_lengths"}, {"y", "fifo_lengths"}}, "int32", {1});
    // These map an output row back to its row in the padded sequence. With 10 cache rows and 6
    // FIFO rows, of which 3 and 2 are valid, output row 4 is the second FIFO frame, 4 - 3 + 10 =
    // 11, and output row 5 is the first chunk frame, 5 - 5 + 16 = 16.
    const auto fromFifo =
        binary("add", binary("sub", row, "spkcache_lengths", "int32"), mil.integer(cacheFrames), "int32");
    const auto fromChunk =
        binary("add", binary("sub", row, cached, "int32"), mil.integer(cacheFrames + fifoFrames), "int32");
    const auto source = mil.op(
        "select",
        {{"cond", binary("less", row, "spkcache_lengths", "bool")},
         {"a", row},
         {"b", mil.op("select", {{"cond", binary("less", row, cached, "bool")}, {"a", fromFifo}, {"b", fromChunk}},
                      "int32", {total})}},
        "int32", {total});
    // Output rows past the last valid frame can point beyond the sequence: with 20 rows in the
    // example above, row 19 maps to 30. Clamping keeps the gather in range, and those rows carry
    // no meaningful result.
    const auto index =
        binary("minimum", binary("maximum", source, mil.integer(0), "int32"), mil.integer(total - 1), "int32");
    // Both heads are reordered with the same index, so their rows stay in step.
    const auto ordered = [&](const Dense& head, std::int64_t count) {
        const auto probabilities =
            mil.op("sigmoid", {{"x", head.write(mil, hidden, {1, total, count})}}, "fp32", {1, total, count});
        return mil.op("gather", {{"x", probabilities}, {"indices", index}, {"axis", mil.integer(1)}}, "fp32",
                      {1, total, count});
    };
    written.predictions = ordered(speakers_, speakers);
    // The gather runs while a frame's finer rows are still one row of speakers × upsample values,
    // so they move together; the reshape then splits them.
    if (upsample > 0) {
        written.finer = mil.op(
            "reshape",
            {{"x", ordered(finer_, speakers * upsample)}, {"shape", mil.integers({1, total * upsample, speakers})}},
            "fp32", {1, total * upsample, speakers});
    }
    return written;
}

SpeakerCacheEncoder::Applied SpeakerCacheEncoder::apply(const std::vector<float>& chunk, std::int64_t length,
                                                        const Matrix& cache, const Matrix& fifo) const {
    const auto encoderFrames = geometry_.melFrames / subsampling;
    const auto mean = frameMeans(chunk, length, encoderFrames, subsampling, bands);
    Applied applied;
    applied.embeddings = preEncoderNorm_.apply(preEncoder_.apply(mean));
    applied.validFrames = (length + subsampling - 1) / subsampling;
    Matrix held = cache; // the frames attended to, in the written order
    held.insert(held.end(), fifo.begin(), fifo.end());
    // Embeddings are kept for all chunk frames, but only the valid ones join the attention.
    held.insert(held.end(), applied.embeddings.begin(),
                applied.embeddings.begin() + static_cast<std::ptrdiff_t>(applied.validFrames * width));
    const auto hidden = attention_.apply(held);
    applied.predictions = sigmoids(speakers_.apply(hidden));
    if (geometry_.upsample > 0) applied.finer = sigmoids(finer_.apply(hidden));
    return applied;
}

void SpeakerCacheEncoder::update(Matrix& cache, Matrix& fifo, const Matrix& embeddings, std::int64_t first,
                                 std::int64_t count, std::int64_t capacity,
                                 const std::function<std::int64_t(std::int64_t)>& moved) {
    fifo.insert(fifo.end(), embeddings.begin() + first * width, embeddings.begin() + (first + count) * width);
    // `moved` sees the FIFO's size after the chunk has joined it, and must give a number from 0 to
    // that size.
    const auto rows = moved(static_cast<std::int64_t>(fifo.size()) / width);
    cache.insert(cache.end(), fifo.begin(), fifo.begin() + rows * width);
    fifo.erase(fifo.begin(), fifo.begin() + rows * width);
    // A cache of exactly `capacity` rows passes. The test follows the move, so cache and FIFO have
    // already changed when it throws.
    if (static_cast<std::int64_t>(cache.size()) > capacity * width)
        throw std::logic_error("the speaker cache would be compressed: use less audio");
}

} // namespace testsupport::mil
