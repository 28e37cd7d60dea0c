#pragma once

#include "tests/support/FakeModels.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Fake model kinds, variant files and bundle writers for the multilingual streaming Nemotron
// engine. Small geometry throughout, so that tests run in milliseconds. The kinds:
//   "nemoml.fake.encoder"  mel, mel_length, cache_channel, cache_time, cache_len, prompt_id ->
//                          each declared output: "encoded" zero-filled, "cache_*_out" the cache
//                          inputs (cache_len_out plus 1). Records the prompt id of every call.
//   "nemoml.fake.decoder"  token [1, 1], token_length [1], h_in, c_in -> "decoder_out" [1, 640, 1]
//                          (element 0: the token), "h_out" (h_in with element 0 the token), "c_out"
//                          (c_in with element 0 the token + 0.5), each only when declared.
//   "nemoml.fake.recorder" any inputs -> every declared output zero-filled (flexible dimensions 1).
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
};

// The variant's "metadata.json" text.
std::string metadataJson(const VariantSpec& spec);
// Writes "metadata.json" and "tokenizer.json" ("<blank>" at the blank index) into `folder`.
void writeVariantFiles(const std::filesystem::path& folder, const VariantSpec& spec);

// The encoder; with `stateful` it also declares two state buffers; with `failing` every
// prediction fails (the runtime's "failing" kind).
FakeModel encoderModel(const VariantSpec& spec, bool stateful = false, bool failing = false);
// The bare decoder; `stateOutputs` false leaves out "h_out" and "c_out".
FakeModel decoderModel(const VariantSpec& spec, bool stateOutputs = true);
// A recorder with the inputs and outputs of one asset ("joint", "decoder_joint",
// "decoder_joint_argmax", "decoder_joint_noencproj", "joint_noencproj_batched"), K for the last.
FakeModel assetModel(const std::string& asset, const VariantSpec& spec, std::int64_t batchedK = 8);

} // namespace testsupport::nemoml
