#pragma once

#include "tests/support/FakeModels.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A fake neural English grapheme-to-phoneme pair, as two registered kinds:
//   "g2p.fake.encoder"  input_ids [1, N] -> encoder_hidden_states [1, N, 1] holding the ids.
//   "g2p.fake.decoder"  decoder_input_ids, position_ids [1, L], causal_mask [1, L, L],
//                       encoder_hidden_states -> logits [1, L, 8 + the largest id]. In "copy"
//                       mode it answers the input id at position L (so the word's ids come
//                       back, then the end id); in "endless" mode always `endlessId`. Fails
//                       when the position ids are not 2 ... L + 1 or the mask is not causal.
namespace testsupport::tts {

// A vocabulary for the fakes: "a" ... "z" are ids 10 ... 35 and read back as the same letter
// upper-cased, except "q" (id 26), which has no phoneme; start 1, end 2, unknown 3.
std::string g2pVocabularyJson();

// What the fake decoder saw since the last reset(); thread-safe.
struct G2PCallLog {
    static void reset();
    static int decoderRuns();
    static std::vector<std::int32_t> lastPositionIds();
    static std::vector<std::int32_t> lastEncoderInput();
};

FakeModel g2pEncoderModel();
// `endlessId` below 0 selects "copy" mode.
FakeModel g2pDecoderModel(std::int32_t endlessId = -1);

// Registers the kinds (once per process) and writes "g2p_vocab.json" (when `vocabularyJson`
// is not empty) and both bundles into `modelsFolder`.
void writeG2PFiles(const std::filesystem::path& modelsFolder, const std::string& vocabularyJson = g2pVocabularyJson(),
                   std::int32_t endlessId = -1);

} // namespace testsupport::tts
