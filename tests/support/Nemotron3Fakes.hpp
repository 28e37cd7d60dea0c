#pragma once

#include "Norvox/Diarization/Nemotron3/Nemotron3Config.hpp"
#include "tests/support/FakeModels.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Fake Nemotron 3 diarization models and the side files that go with them. Both kinds see
// through their inputs' strides and fill every declared output in its declared data type:
//   "nemotron3.fake.monolithic"  chunk, chunk_lengths, spkcache(_lengths), fifo(_lengths) ->
//       chunk_pre_encode_embs: per encoder frame t below ceil(chunk_lengths / 8), value d < 128
//       the mean of band d over mel frames 8t ... 8t + 7 (0 elsewhere); speaker_preds: one row
//       per valid cache row, FIFO row and chunk frame, packed in that order from row 0;
//       speaker_preds_10ms: each of those rows 8 times.
//   "nemotron3.fake.split"  packed, attn_bias, output_mask -> speaker_preds(_10ms) of the packed
//       rows whose mask is 1 (zeros elsewhere).
// A row's probability of speaker s is 0.875 when the row's value at band "bands"[s] exceeds
// "threshold", else 0.0625 (both exact in float16). With "paddedRows" the outputs come back
// with their rows padded to 16 elements.
namespace testsupport::nemotron3 {

void registerNemotron3FakeKinds();

inline constexpr float activeProbability = 0.875f;
inline constexpr float inactiveProbability = 0.0625f;
inline constexpr float silenceValue = -20.0f; // every value of the written silence embedding

// The mel band where each tone speaker's energy peaks (speakers 0-3), then bands of no tone.
std::array<std::int64_t, 8> toneBands();

struct ModelSpec {
    std::string outputType = "float32"; // data type of the three outputs
    bool acceptsBackings = true;
    bool paddedRows = false;
    std::string kind; // empty: the kind of the configuration's graph
};
FakeModel nemotron3Model(const norvox::Nemotron3Config& config, const ModelSpec& spec = {});
// Writes folder/config.modelFileName; gives its path.
std::filesystem::path writeModel(const std::filesystem::path& folder, const norvox::Nemotron3Config& config,
                                 const ModelSpec& spec = {});

// "learnable_sil_emb.bin" of `bytes` bytes, every whole float silenceValue.
void writeSilenceEmbedding(const std::filesystem::path& folder, std::size_t bytes = 2048);
// "pre_encode_proj_t.bin": row r (mel frame r / 128, band r % 128) maps band r % 128 onto
// dimension r % 128 with weight 1/8, so a projected row is the mean of its 8 mel frames.
void writeProjection(const std::filesystem::path& folder);
// A local model folder: the model and its side files side by side.
void writeModelFolder(const std::filesystem::path& folder, const norvox::Nemotron3Config& config,
                      const ModelSpec& spec = {});
// The hub repository layout: the side files at the top (the projection for split
// configurations), the model at hubSubdirectory()/modelFileName.
void writeRepository(const std::filesystem::path& folder, const norvox::Nemotron3Config& config,
                     const ModelSpec& spec = {});

} // namespace testsupport::nemotron3
