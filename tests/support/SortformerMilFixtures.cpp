#include "tests/support/SortformerMilFixtures.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace testsupport::sortformer {
namespace {

using mil::Dims;
using mil::Matrix;
using mil::MilWriter;

constexpr std::int64_t melFrames = 112;
constexpr std::int64_t bands = 128;
constexpr std::int64_t subsampling = 8;
constexpr std::int64_t encoderFrames = melFrames / subsampling;
constexpr std::int64_t width = 512;
constexpr std::int64_t cacheFrames = 188;
constexpr std::int64_t fifoFrames = 40;
constexpr std::int64_t rows = cacheFrames + fifoFrames + encoderFrames;
constexpr std::int64_t speakers = 4;
constexpr std::int64_t attention = 32;    // width of the attention's queries and keys
constexpr std::int64_t updatePeriod = 31; // frames moved from the FIFO to the cache at least

double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

Matrix rowsOf(const Matrix& x, std::int64_t first, std::int64_t count) {
    return Matrix(x.begin() + first * width, x.begin() + (first + count) * width);
}

} // namespace

SortformerMilNetwork::SortformerMilNetwork()
    : preEncoder_(width, bands, 121, 0.25), preEncoderNorm_(width, 122), query_(attention, width, 123, 0.15),
      key_(attention, width, 124, 0.15), encoderNorm_(width, 125), speakers_(speakers, width, 126, 0.1) {}

void SortformerMilNetwork::write(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("chunk", "fp32", {1, melFrames, bands});
    mil.input("chunk_lengths", "int32", {1});
    mil.input("spkcache", "fp32", {1, cacheFrames, width});
    mil.input("spkcache_lengths", "int32", {1});
    mil.input("fifo", "fp32", {1, fifoFrames, width});
    mil.input("fifo_lengths", "int32", {1});
    const Dims frames{1, encoderFrames, width};
    const auto grouped =
        mil.op("reshape", {{"x", "chunk"}, {"shape", mil.integers({1, encoderFrames, subsampling, bands})}}, "fp32",
               {1, encoderFrames, subsampling, bands});
    const auto mean =
        mil.op("reduce_mean", {{"x", grouped}, {"axes", mil.integers({2})}}, "fp32", {1, encoderFrames, bands});
    const auto embeddings = preEncoderNorm_.write(mil, preEncoder_.write(mil, mean, frames), frames);
    mil.named("chunk_pre_encoder_embs", "identity", {{"x", embeddings}}, "fp32", frames);
    const auto valid =
        mil.named("chunk_pre_encoder_lengths", "floor_div",
                  {{"x", mil.op("add", {{"x", "chunk_lengths"}, {"y", mil.integer(subsampling - 1)}}, "int32", {1})},
                   {"y", mil.integer(subsampling)}},
                  "int32", {1});

    const Dims sequence{1, rows, width};
    const auto all = mil.op("concat", {{"values", "(spkcache, fifo, " + embeddings + ")"}, {"axis", mil.integer(1)}},
                            "fp32", sequence);
    const auto row = mil.op(
        "range_1d", {{"end", mil.integer(rows)}, {"start", mil.integer(0)}, {"step", mil.integer(1)}}, "int32", {rows});
    const auto binary = [&](const std::string& kind, const std::string& x, const std::string& y, const char* type) {
        return mil.op(kind, {{"x", x}, {"y", y}}, type, {rows});
    };
    // the rows of [cache, FIFO, chunk] that hold frames: [0, L), [188, 188 + M), [228, 228 + E)
    const auto within = [&](std::int64_t first, const std::string& count) {
        return binary(
            "logical_and", binary("greater_equal", row, mil.integer(first), "bool"),
            binary("less", row, mil.op("add", {{"x", count}, {"y", mil.integer(first)}}, "int32", {1}), "bool"),
            "bool");
    };
    const auto held = binary(
        "logical_or", binary("logical_or", within(0, "spkcache_lengths"), within(cacheFrames, "fifo_lengths"), "bool"),
        within(cacheFrames + fifoFrames, valid), "bool");
    const auto mask =
        mil.op("reshape",
               {{"x", mil::writeValidityMask(
                          mil, mil.op("cast", {{"x", held}, {"dtype", mil.text("fp32")}}, "fp32", {rows}), {rows})},
                {"shape", mil.integers({1, 1, rows})}},
               "fp32", {1, 1, rows});
    const auto attended = mil.op("scaled_dot_product_attention",
                                 {{"query", query_.write(mil, all, {1, rows, attention})},
                                  {"key", key_.write(mil, all, {1, rows, attention})},
                                  {"value", all},
                                  {"attn_mask", mask}},
                                 "fp32", sequence);
    const auto hidden =
        encoderNorm_.write(mil, mil.op("add", {{"x", all}, {"y", attended}}, "fp32", sequence), sequence);
    const auto probabilities =
        mil.op("sigmoid", {{"x", speakers_.write(mil, hidden, {1, rows, speakers})}}, "fp32", {1, rows, speakers});
    // packed: the L cache rows, the M FIFO rows, then the chunk's rows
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
                      "int32", {rows})}},
        "int32", {rows});
    const auto index =
        binary("minimum", binary("maximum", source, mil.integer(0), "int32"), mil.integer(rows - 1), "int32");
    mil.named("speaker_preds", "gather", {{"x", probabilities}, {"indices", index}, {"axis", mil.integer(1)}}, "fp32",
              {1, rows, speakers});
    mil.returns({"speaker_preds", "chunk_pre_encoder_embs", "chunk_pre_encoder_lengths"});
    for (const auto& [key, value] : std::vector<std::pair<const char*, const char*>>{{"chunk_len", "6"},
                                                                                     {"chunk_left_context", "1"},
                                                                                     {"chunk_right_context", "7"},
                                                                                     {"fifo_len", "40"},
                                                                                     {"spkcache_len", "188"}})
        mil.metadata(key, value);
    mil.write(folder / "v3/fp16", "Sortformer_v2.1");
}

std::vector<double> SortformerMilNetwork::diarize(const std::vector<Chunk>& chunks) const {
    Matrix cache, fifo; // pre-encoder embeddings, oldest first
    std::vector<double> kept, tentative;
    for (const auto& chunk : chunks) {
        Matrix mean(static_cast<std::size_t>(encoderFrames * bands), 0.0);
        for (std::int64_t f = 0; f < std::min(chunk.length, melFrames); ++f) {
            for (std::int64_t b = 0; b < bands; ++b)
                mean[static_cast<std::size_t>((f / subsampling) * bands + b)] +=
                    chunk.features[static_cast<std::size_t>(f * bands + b)] / subsampling;
        }
        const auto embeddings = preEncoderNorm_.apply(preEncoder_.apply(mean));
        const auto valid = (chunk.length + subsampling - 1) / subsampling;
        // the frames the model attends to: cache, FIFO, chunk
        Matrix held = cache;
        held.insert(held.end(), fifo.begin(), fifo.end());
        const auto chunkFrames = rowsOf(embeddings, 0, valid);
        held.insert(held.end(), chunkFrames.begin(), chunkFrames.end());
        const auto attended = mil::attention(query_.apply(held), key_.apply(held), held, attention, {}, width);
        auto probabilities = speakers_.apply(encoderNorm_.apply(mil::added(held, attended)));
        for (auto& p : probabilities)
            p = sigmoid(p);

        const auto before = static_cast<std::int64_t>((cache.size() + fifo.size()) / width);
        const auto core = valid - chunk.leftContext - chunk.rightContext;
        const auto at = [&](std::int64_t frame) { return probabilities.begin() + (before + frame) * speakers; };
        kept.insert(kept.end(), at(chunk.leftContext), at(chunk.leftContext + core));
        tentative.assign(at(chunk.leftContext + core), at(valid));
        const auto coreFrames = rowsOf(embeddings, chunk.leftContext, core);
        fifo.insert(fifo.end(), coreFrames.begin(), coreFrames.end());
        const auto fifoLength = static_cast<std::int64_t>(fifo.size()) / width;
        if (fifoLength > fifoFrames) {
            const auto moved = std::min(fifoLength, std::max(updatePeriod, fifoLength - fifoFrames));
            cache.insert(cache.end(), fifo.begin(), fifo.begin() + moved * width);
            fifo.erase(fifo.begin(), fifo.begin() + moved * width);
            if (static_cast<std::int64_t>(cache.size()) > cacheFrames * width)
                throw std::logic_error("the speaker cache would be compressed: use less audio");
        }
    }
    kept.insert(kept.end(), tentative.begin(), tentative.end());
    return kept;
}

} // namespace testsupport::sortformer
