#pragma once

#include "Norvox/Diarization/SortformerConfig.hpp"
#include "tests/support/FakeModels.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

// The fake streaming Sortformer model kind and its bundle writer. The kind honours the model's
// contract: inputs "chunk" [1, M, 128] with "chunk_lengths", "spkcache" [1, C, D] and "fifo"
// [1, F, D] with their lengths; outputs the predictions, embeddings and encoder length under
// the declared names (with or without "_out"), the embeddings in their declared data type.
//   "sortformer.fake.streaming"  encoder frame e covers mel frames [8e, 8e + 8) of the valid
//                                ones, so there are ceil(valid / 8) of them (104 -> 13,
//                                112 -> 14). Its embedding carries in dimension k the mean
//                                log-mel level above silence at tone speaker k's band, 0
//                                elsewhere. Every row of cache, FIFO and chunk gets
//                                probability 0.99 for slot k when dimension k of its
//                                embedding is above the threshold, else 0.01; so a voice
//                                kept in the cache is still recognised there.
namespace testsupport::sortformer {

void registerSortformerFakeKinds();

// What a fake streaming bundle declares.
struct SortformerModelSpec {
    std::int64_t chunkMelFrames = 112; // mel frames of "chunk"
    std::int64_t fifoLen = 40;
    std::int64_t spkcacheLen = 188;
    std::int64_t preEncoderDims = 512;
    bool outSuffix = true;                       // output names end in "_out"
    std::string embeddingType = "float32";       // or "float16"
    std::map<std::string, std::string> metadata; // creator-defined
    std::string kind = "sortformer.fake.streaming";

    // The configuration's sizes, with its geometry in the metadata.
    static SortformerModelSpec forConfig(const norvox::SortformerConfig& config);
};

FakeModel sortformerModel(const SortformerModelSpec& spec = {});
// Writes folder/<name>.mlmodelc; gives its path.
std::filesystem::path writeSortformerModel(const std::filesystem::path& folder, const SortformerModelSpec& spec = {},
                                           const std::string& name = "Sortformer_v2.1");

// The mel band each tone speaker's frequency falls into.
std::array<std::int64_t, 4> toneBands();

} // namespace testsupport::sortformer
