/*
 * Provides one diarization network in two forms, a written ML Program and a plain computation of
 * the expected output, both driven by the same encoder_. The bundle takes the speaker cache and
 * FIFO as inputs, while diarize holds them as local matrices, so each call starts with both empty.
 * For each chunk it runs the network, copies out the core rows and only then updates the two
 * stores, because the row offset depends on their sizes before the update.
 */
#include "tests/support/Nemotron3MilFixtures.hpp"

#include "platform/core/Files.hpp"

#include <algorithm>
#include <cstring>

namespace testsupport::nemotron3 {
namespace {

using mil::Matrix;
using mil::MilWriter;

constexpr std::int64_t width = mil::SpeakerCacheEncoder::width;
constexpr std::int64_t melFrames = 104;
constexpr std::int64_t chunkFrames = melFrames / 8;
constexpr std::int64_t cacheFrames = 264;
constexpr std::int64_t fifoFrames = 40;
constexpr std::int64_t speakers = 8;
constexpr std::int64_t upsample = 8;
constexpr std::int64_t updatePeriod = 40;

} // namespace

Nemotron3MilNetwork::Nemotron3MilNetwork() : encoder_({melFrames, cacheFrames, fifoFrames, speakers, upsample}, 161) {}

void Nemotron3MilNetwork::write(const std::filesystem::path& folder) const {
    MilWriter mil;
    mil.input("chunk", "fp32", {1, melFrames, 128});
    mil.input("chunk_lengths", "int32", {1});
    mil.input("spkcache", "fp32", {1, cacheFrames, width});
    mil.input("spkcache_lengths", "int32", {1});
    mil.input("fifo", "fp32", {1, fifoFrames, width});
    mil.input("fifo_lengths", "int32", {1});
    const auto written = encoder_.write(mil);
    const auto rows = encoder_.rows();
    mil.named("speaker_preds", "identity", {{"x", written.predictions}}, "fp32", {1, rows, speakers});
    // This output has 317 * 8 = 2536 rows and is the one cast to fp16, which is why diarize rounds
    // its own values to half precision.
    mil.named("speaker_preds_10ms", "cast", {{"x", written.finer}, {"dtype", mil.text("fp16")}}, "fp16",
              {1, rows * upsample, speakers});
    mil.named("chunk_pre_encode_embs", "identity", {{"x", written.embeddings}}, "fp32", {1, chunkFrames, width});
    mil.returns({"speaker_preds", "speaker_preds_10ms", "chunk_pre_encode_embs"});
    mil.write(folder / "monolithic/v2", "Nemotron3Diarizer_fast");

    std::string silence(static_cast<std::size_t>(width) * sizeof(float), '\0');
    const auto values = mil::noise(static_cast<std::size_t>(width), 1.0, 169);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto v = static_cast<float>(values[i]);
        std::memcpy(silence.data() + i * sizeof(float), &v, sizeof(float));
    }
    platform::files::writeAtomically(folder / "learnable_sil_emb.bin", silence);
}

std::vector<double> Nemotron3MilNetwork::diarize(const std::vector<Chunk>& chunks) const {
    Matrix cache, fifo; // pre-encoder embeddings, oldest first
    std::vector<double> kept;
    for (const auto& chunk : chunks) {
        const auto applied = encoder_.apply(chunk.features, chunk.length, cache, fifo);
        // Left context rounds to the nearest encoder frame and right context rounds up. Offsets of
        // 8 and 50 mel frames give lc = 12 / 8 = 1 and rc = 57 / 8 = 7, leaving at most 13 - 1 - 7
        // = 5 core frames.
        const auto lc = (chunk.leftOffset + 4) / 8, rc = (chunk.rightOffset + 7) / 8;
        const auto core = std::min(std::max<std::int64_t>(applied.validFrames - lc, 0), chunkFrames - lc - rc);
        // Chunk rows follow the frames actually held, not the capacities: with 40 cached, 5 in the
        // FIFO and lc = 1, the core starts at row 46.
        const auto first = static_cast<std::int64_t>((cache.size() + fifo.size()) / width) + lc;
        const auto finer = mil::roundedToHalf(applied.finer); // as the fp16 output holds them
        kept.insert(kept.end(), finer.begin() + first * upsample * speakers,
                    finer.begin() + (first + core) * upsample * speakers);
        // everything moves on when the chunk holds no core, else the overflow by at least a period
        mil::SpeakerCacheEncoder::update(
            cache, fifo, applied.embeddings, lc, core, cacheFrames, [&](std::int64_t rows) {
                if (core == 0) return rows;
                // For example, 45 rows give min(45, max(40, 5)) = 40 and leave 5, while 40 rows or
                // fewer give 0.
                return rows > fifoFrames ? std::min(rows, std::max(updatePeriod, rows - fifoFrames)) : 0;
            });
    }
    return kept;
}

} // namespace testsupport::nemotron3
