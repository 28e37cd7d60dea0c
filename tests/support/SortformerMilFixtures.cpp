/*
 * Gives one speaker cache encoder two uses: write exports it as a model bundle with named inputs,
 * outputs and metadata, and diarize runs it over a sequence of chunks as a streaming caller would.
 * In diarize the cache and FIFO start empty and carry embeddings from chunk to chunk, so the order
 * of the chunks affects the result.
 */
#include "tests/support/SortformerMilFixtures.hpp"

#include <algorithm>

namespace testsupport::sortformer {
namespace {

using mil::Matrix;
using mil::MilWriter;

constexpr std::int64_t width = mil::SpeakerCacheEncoder::width;
constexpr std::int64_t cacheFrames = 188;
constexpr std::int64_t fifoFrames = 40;
constexpr std::int64_t speakers = 4;
constexpr std::int64_t updatePeriod = 31; // frames moved from the FIFO to the cache at least

} // namespace

SortformerMilNetwork::SortformerMilNetwork() : encoder_({112, cacheFrames, fifoFrames, speakers}, 121) {}

void SortformerMilNetwork::write(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("chunk", "fp32", {1, 112, 128});
    mil.input("chunk_lengths", "int32", {1});
    mil.input("spkcache", "fp32", {1, cacheFrames, width});
    mil.input("spkcache_lengths", "int32", {1});
    mil.input("fifo", "fp32", {1, fifoFrames, width});
    mil.input("fifo_lengths", "int32", {1});
    const auto written = encoder_.write(mil);
    // The identity operations only give the encoder's results the output names of the contract.
    mil.named("speaker_preds", "identity", {{"x", written.predictions}}, "fp32", {1, encoder_.rows(), speakers});
    mil.named("chunk_pre_encoder_embs", "identity", {{"x", written.embeddings}}, "fp32", {1, 14, width});
    mil.named("chunk_pre_encoder_lengths", "identity", {{"x", written.validFrames}}, "int32", {1});
    mil.returns({"speaker_preds", "chunk_pre_encoder_embs", "chunk_pre_encoder_lengths"});
    // These strings must agree with the tensor sizes above: 1 left, 6 core and 7 right frames make
    // the 14 encoder frames of a chunk.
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
        const auto applied = encoder_.apply(chunk.features, chunk.length, cache, fifo);
        // Rows the predictions hold ahead of this chunk. It has to be counted before update
        // changes the cache and FIFO: an empty cache and 6 FIFO rows give 6.
        const auto before = static_cast<std::int64_t>((cache.size() + fifo.size()) / width);
        const auto core = applied.validFrames - chunk.leftContext - chunk.rightContext;
        const auto at = [&](std::int64_t frame) { return applied.predictions.begin() + (before + frame) * speakers; };
        kept.insert(kept.end(), at(chunk.leftContext), at(chunk.leftContext + core));
        // Replaces the previous right context, whose frames are predicted again as later chunks
        // arrive; only the last one is kept in the end.
        tentative.assign(at(chunk.leftContext + core), at(applied.validFrames));
        mil::SpeakerCacheEncoder::update(
            cache, fifo, applied.embeddings, chunk.leftContext, core, cacheFrames, [](std::int64_t rows) {
                // Up to 40 rows nothing moves. Beyond that at least 31 leave at once: 42 rows move
                // 31 and keep 11, while 80 rows move 40.
                return rows > fifoFrames ? std::min(rows, std::max(updatePeriod, rows - fifoFrames)) : 0;
            });
    }
    kept.insert(kept.end(), tentative.begin(), tentative.end());
    return kept;
}

} // namespace testsupport::sortformer
