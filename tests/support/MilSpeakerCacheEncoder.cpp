#include "tests/support/MilSpeakerCacheEncoder.hpp"

#include <algorithm>
#include <cmath>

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

SpeakerCacheEncoder::SpeakerCacheEncoder(Geometry geometry, std::uint64_t seed)
    : geometry_(geometry), preEncoder_(width, bands, seed, 0.25), preEncoderNorm_(width, seed + 1),
      query_(attentionWidth, width, seed + 2, 0.15), key_(attentionWidth, width, seed + 3, 0.15),
      encoderNorm_(width, seed + 4), speakers_(static_cast<int>(geometry.speakers), width, seed + 5, 0.1),
      finer_(static_cast<int>(geometry.speakers * std::max<std::int64_t>(geometry.upsample, 1)), width, seed + 6, 0.1) {
}

SpeakerCacheEncoder::Written SpeakerCacheEncoder::write(MilWriter& mil) const {
    const auto [melFrames, cacheFrames, fifoFrames, speakers, upsample] = geometry_;
    const auto encoderFrames = melFrames / subsampling;
    const auto total = rows();
    Written written;
    const Dims frames{1, encoderFrames, width};
    const auto grouped =
        mil.op("reshape", {{"x", "chunk"}, {"shape", mil.integers({1, encoderFrames, subsampling, bands})}}, "fp32",
               {1, encoderFrames, subsampling, bands});
    const auto mean =
        mil.op("reduce_mean", {{"x", grouped}, {"axes", mil.integers({2})}}, "fp32", {1, encoderFrames, bands});
    written.embeddings = preEncoderNorm_.write(mil, preEncoder_.write(mil, mean, frames), frames);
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
        return binary(
            "logical_and", binary("greater_equal", row, mil.integer(first), "bool"),
            binary("less", row, mil.op("add", {{"x", count}, {"y", mil.integer(first)}}, "int32", {1}), "bool"),
            "bool");
    };
    const auto held = binary(
        "logical_or", binary("logical_or", within(0, "spkcache_lengths"), within(cacheFrames, "fifo_lengths"), "bool"),
        within(cacheFrames + fifoFrames, written.validFrames), "bool");
    const auto mask = mil.op(
        "reshape",
        {{"x",
          writeValidityMask(mil, mil.op("cast", {{"x", held}, {"dtype", mil.text("fp32")}}, "fp32", {total}), {total})},
         {"shape", mil.integers({1, 1, total})}},
        "fp32", {1, 1, total});
    const auto attended = mil.op("scaled_dot_product_attention",
                                 {{"query", query_.write(mil, all, {1, total, attentionWidth})},
                                  {"key", key_.write(mil, all, {1, total, attentionWidth})},
                                  {"value", all},
                                  {"attn_mask", mask}},
                                 "fp32", sequence);
    const auto hidden =
        encoderNorm_.write(mil, mil.op("add", {{"x", all}, {"y", attended}}, "fp32", sequence), sequence);
    // written order: the L cache rows, the M FIFO rows, then the chunk's rows
    const auto cached = mil.op("add", {{"x", "spkcache_lengths"}, {"y", "fifo_lengths"}}, "int32", {1});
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
    const auto index =
        binary("minimum", binary("maximum", source, mil.integer(0), "int32"), mil.integer(total - 1), "int32");
    const auto ordered = [&](const Dense& head, std::int64_t count) {
        const auto probabilities =
            mil.op("sigmoid", {{"x", head.write(mil, hidden, {1, total, count})}}, "fp32", {1, total, count});
        return mil.op("gather", {{"x", probabilities}, {"indices", index}, {"axis", mil.integer(1)}}, "fp32",
                      {1, total, count});
    };
    written.predictions = ordered(speakers_, speakers);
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
    Matrix mean(static_cast<std::size_t>(encoderFrames * bands), 0.0);
    for (std::int64_t f = 0; f < std::min(length, geometry_.melFrames); ++f) {
        for (std::int64_t b = 0; b < bands; ++b)
            mean[static_cast<std::size_t>((f / subsampling) * bands + b)] +=
                chunk[static_cast<std::size_t>(f * bands + b)] / subsampling;
    }
    Applied applied;
    applied.embeddings = preEncoderNorm_.apply(preEncoder_.apply(mean));
    applied.validFrames = (length + subsampling - 1) / subsampling;
    Matrix held = cache; // the frames attended to, in the written order
    held.insert(held.end(), fifo.begin(), fifo.end());
    held.insert(held.end(), applied.embeddings.begin(),
                applied.embeddings.begin() + static_cast<std::ptrdiff_t>(applied.validFrames * width));
    const auto hidden = encoderNorm_.apply(
        added(held, attention(query_.apply(held), key_.apply(held), held, attentionWidth, {}, width)));
    applied.predictions = sigmoids(speakers_.apply(hidden));
    if (geometry_.upsample > 0) applied.finer = sigmoids(finer_.apply(hidden));
    return applied;
}

} // namespace testsupport::mil
