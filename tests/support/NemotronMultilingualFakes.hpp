#pragma once

#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/FakeModels.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Fake model kinds, variant files and bundle writers for the multilingual streaming Nemotron
// engine. Small geometry throughout, so that tests run in milliseconds. The kinds:
//   "nemoml.fake.encoder"  mel, mel_length, cache_channel, cache_time, cache_len, prompt_id (the
//                          stateful form without the first two caches) -> "encoded" [1, D, T]
//                          (T 0 when the spec says so) whose frame f holds the script
//                          (token + (chunk − 1) mod 3, 1), chunk the cache length it was given,
//                          when the mean log-mel of its
//                          eight mel frames is above -10 (loud audio), else (-1, 0); zero-filled
//                          without a token; "encoder_proj" the same scripts as [1, T, 640];
//                          "cache_*_out" the cache inputs (cache_len_out plus 1). Records the prompt
//                          id of every call; "failOnCall" n fails the model's n-th call.
//   "nemoml.fake.decoder"  token [1, 1], token_length [1], h_in, c_in -> "decoder_out" [1, 640, 1]
//                          (element 0: the token), "h_out" (h_in with element 0 the token), "c_out"
//                          (c_in with element 0 the token + 0.5), each only when declared.
//   "nemoml.fake.recorder" any inputs -> every declared output zero-filled (flexible dimensions 1).
//   "nemoml.fake.step"     the decoder and joint assets. Each frame vector (of "encoder" [1, D, 1]
//                          or each row of "encoder_proj" [1, R, 640]) holds a script (a, n) in its
//                          elements 0 and 1: after the last token ("token", or element 0 of
//                          "decoder") the frame emits a, a + 1, ..., a + n − 1, then blank. The
//                          choice comes out as one-hot "logits" [1, R, 1, V] (1 at the token),
//                          "token_id", and "h_out"/"c_out" (h_in, c_in with element 0 the token).
// Every run is recorded under the model's label (its kind's default, or "label" in its
// parameters), so tests see which models ran and how often.
namespace testsupport::nemoml {

// The geometry and vocabulary of a fake variant.
struct VariantSpec {
    std::int64_t melFeatures = 8;     // mel bins
    std::int64_t chunkMelFrames = 16; // 10 ms mel frames per chunk
    std::int64_t preEncodeCache = 4;  // mel frames carried to the next chunk
    std::int64_t encoderDim = 8;      // encoder frame width
    std::int64_t decoderHidden = 4;   // decoder state width
    std::int64_t decoderLayers = 2;   // decoder state layers
    std::int64_t vocabSize = 32;      // ids 0 ..< vocabSize are "▁w<id>"; the blank is vocabSize
    std::int64_t encoderFrames = 2;   // T of the encoder's "encoded" output
    std::map<std::int64_t, std::string> tags{{30, "<fr>"}, {31, "<de>"}}; // language-tag pieces
    std::map<std::string, std::int64_t> prompts{{"auto", 101}, {"fr", 7}, {"de", 3}};
    std::map<std::int64_t, std::string> pieces; // pieces that replace the generated ones

    std::int64_t blankIdx() const { return vocabSize; }
    std::int64_t totalMelFrames() const { return chunkMelFrames + preEncodeCache; }
    std::vector<std::int64_t> cacheChannelShape() const { return {1, 2, 3, encoderDim}; }
    std::vector<std::int64_t> cacheTimeShape() const { return {1, 2, encoderDim, 2}; }
};

// Registers the kinds (once per process).
void registerFakeKinds();

// Runs of the fake kinds since the last reset(), across all models. Thread-safe.
struct CallLog {
    static void reset();
    static int runs(const std::string& label);
    static std::vector<std::string> labels();            // in order
    static std::vector<std::int64_t> encoderPromptIds(); // in order
    // The "token" and "token_length" arrays of every step run, in pairs (kept alive).
    static std::vector<std::shared_ptr<platform::coreml::MLMultiArray>> tokenInputs();
};

// The variant's "metadata.json" text.
std::string metadataJson(const VariantSpec& spec);
// Writes "metadata.json" and "tokenizer.json" ("<blank>" at the blank index) into `folder`.
void writeVariantFiles(const std::filesystem::path& folder, const VariantSpec& spec);

// How the encoder is declared.
struct EncoderOptions {
    bool stateful = false;        // caches in two state buffers instead of inputs
    bool failing = false;         // every prediction fails (the runtime's "failing" kind)
    std::int64_t token = -1;      // the token of loud frames; -1: "encoded" stays zero
    bool projection = false;      // also "encoder_proj"
    std::int64_t failOnCall = 0;  // the call that fails (1-based); 0: none
    std::int64_t delayMicros = 0; // time every prediction takes (µs), for benchmarks
};
FakeModel encoderModel(const VariantSpec& spec, const EncoderOptions& options);
FakeModel encoderModel(const VariantSpec& spec, bool stateful = false, bool failing = false);
// The bare decoder; `stateOutputs` false leaves out "h_out" and "c_out".
FakeModel decoderModel(const VariantSpec& spec, bool stateOutputs = true);
// How an asset bundle is declared.
struct AssetOptions {
    std::int64_t batchedK = 8;          // K of the batched joint
    std::string logitsType = "float32"; // element type of "logits"
    std::set<std::string> omit{};       // outputs left undeclared (so never produced)
    bool emptyLogits = false;           // "logits" come back with no classes (V = 0)
    std::int64_t zeroRowToken = -1;     // the token of an all-zero frame (a padding row); -1: blank
    bool flatBatchedLogits = false;     // the batched joint declares "logits" of rank 3
    std::int64_t failOnCall = 0;        // the call of each model that fails (1-based); 0: none
    std::int64_t delayMicros = 0;       // time every prediction takes (µs), for benchmarks
};
// A step model with the inputs and outputs of one asset ("joint", "decoder_joint",
// "decoder_joint_argmax", "decoder_joint_noencproj", "joint_noencproj_batched").
FakeModel assetModel(const std::string& asset, const VariantSpec& spec, const AssetOptions& options = {});

} // namespace testsupport::nemoml
