#pragma once

#include "tests/support/FakeModels.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A fake multilingual grapheme-to-phoneme pair, as two registered kinds:
//   "multilingualG2P.fake.encoder"  input_ids [1, n], attention_mask [1, n] -> last_hidden_state
//                                   [1, n, 4]; records the ids it was given.
//   "multilingualG2P.fake.decoder"  decoder_input_ids [1, L], encoder_hidden_states,
//                                   encoder_attention_mask -> logits; picks the script's id for
//                                   step L (after the script: its `afterScript` id) by giving it
//                                   the highest logit at the last position, and a higher one to
//                                   another id at every earlier position, so a reader of the wrong
//                                   row picks wrong. Fails when the hidden states and the mask
//                                   disagree in length.
namespace testsupport::tts {

// What the fake decoder answers and how it lays out its logits.
struct MultilingualG2PScript {
    enum class Logits {
        packed,      // [1, L, V], packed strides
        padded,      // [1, L, V] with padded rows whose padding holds the highest values
        rank2,       // [1, V]
        wrongLength, // [1, L + 1, V]
        notArray,    // a double instead of a multi-array
    };

    std::vector<std::int32_t> ids;     // the id chosen at step 1, 2, ...
    std::int32_t afterScript = 1;      // chosen at every later step; 1 ends the word
    std::int64_t vocabularySize = 384; // V
    Logits logits = Logits::packed;

    // A script answering `text`: each byte as its id (byte + 3), then the end id.
    static MultilingualG2PScript answering(const std::string& text);
};

// Registers both kinds in the shared registry (once per process).
void registerMultilingualG2PFakeKinds();

// What the fakes saw since the last reset(); thread-safe.
struct MultilingualG2PCallLog {
    static void reset();
    static std::vector<std::vector<std::int32_t>> encoderInputs();
    static int decoderRuns();
    // The decoder_input_ids of the latest decoder run.
    static std::vector<std::int32_t> lastDecoderInput();
};

FakeModel multilingualG2PEncoderModel();
FakeModel multilingualG2PDecoderModel(const MultilingualG2PScript& script);

// Writes both bundles into `modelsFolder` (the speech-synthesis cache's "Models/kokoro"); gives it.
std::filesystem::path writeMultilingualG2PBundles(const std::filesystem::path& modelsFolder,
                                                  const MultilingualG2PScript& script);

} // namespace testsupport::tts
