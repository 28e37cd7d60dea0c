#pragma once

#include "tests/support/FakeCallRecorder.hpp"
#include "tests/support/FakeModels.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Fake Supertonic-3 models, one registered kind ("supertonic3.fake") playing each model by its
// "role" parameter, with the models' input names and shapes, recording every call:
//   duration          -> duration [1] = `duration` seconds (NaN with `nanDuration`)
//   text_encoder      -> text_emb [1, 256, 128] of zeros
//   vector_estimator  -> denoised_latent = noisy_latent / 2 (dynamic, or fixed to its bucket)
//   vocoder           -> wav [1, 3072 L]: sample i = latent(0, 0, i / 3072)
// Fixtures in the real formats: tts.json, unicode_indexer.json and voice styles.
namespace testsupport::supertonic3 {

struct FakeOptions {
    double duration = 1.0; // seconds the duration predictor answers
    bool nanDuration = false;
};

using SeenInput = fakes::SeenInput;

// What the fakes saw since the last reset(); thread-safe.
struct CallLog {
    static void reset();
    // "duration", "text_encoder", "vector_estimator" (or "vector_estimator_L128", ...), "vocoder".
    static std::vector<std::string> calls();
    static SeenInput input(const std::string& call, const std::string& name);
};

// The models (the fp16 estimator, every quantized one and every bucket), tts.json (`configJson`,
// left out when empty), unicode_indexer.json (ids 1000 + scalar for the first 400 scalars) and
// voice_styles/M1.json and F2.json into the repository root.
void writeRepository(const std::filesystem::path& repoRoot, const FakeOptions& options = {},
                     const std::string& configJson = R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512},
 "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})");
// A voice-style file with the given dims, each component filled with `fill`.
std::string voiceStyleJson(const std::vector<std::int64_t>& ttlDims = {1, 50, 256},
                           const std::vector<std::int64_t>& dpDims = {1, 8, 16}, float fill = 0.25f,
                           bool withType = true);

} // namespace testsupport::supertonic3
