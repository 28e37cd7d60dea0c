#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

// Fake models of the Kokoro v3 pipeline, as registered kinds with the real names, types and
// shapes of the ten model keys, and a writer of the three asset folders ("base", "fast",
// "decoder") with "native-source.json". Every fake records the inputs it saw under its key.
//   Albert / Albert_<B>   input_ids, attention_mask int32 [1, n] -> bert_dur f16 [1, n, 768]
//                         whose row t holds 1000 + the id at t (so padding shows as 1000)
//   PostAlbert            bert_dur, input_ids, attention_mask, style_s, speed
//                         -> duration f32 [1, k] (the test's durations), d [1, n, 4], t_en [1, 4, n]
//   Alignment             pred_dur int32 [1, n], d, t_en -> asr, en f16 [1, 4, T] (T = Σ pred_dur)
//   Prosody               en, style_s -> F0, N f32 [1, 2T (+ f0Extra)]
//   Noise                 F0_curve, style_timbre f32 -> x_source_0, x_source_1 f32 [1, 2, 2T]
//   Vocoder               asr, F0_curve, N_pred, style_timbre, x_source_0, x_source_1 -> x_pre f32 [1, 1, 600T]
//   Tail                  x_pre -> audio f32 [1, 600T - tailTrim]
//   Decoder_<D>           asr [1, 4, D], F0_curve, N_pred [1, 2D], style_timbre, mask [1, 1, D] -> features f16 [1, 2,
//   2D] SourceGenerator       "refS": x_pre, har, ref_s, mask, mask_x10, mask_x60; "plain": features, har,
//                         style_timbre; optionally weights_x10/weights_x60 -> audio, waveform or x_pre
namespace testsupport::kokoro {

// One input a fake saw: its element type, shape and values in element order.
struct SeenInput {
    std::string dataType;
    std::vector<std::int64_t> shape;
    std::vector<double> values;
};

// What the fakes saw since reset(), by model key, in call order; thread-safe.
struct V3CallLog {
    static void reset();
    // The keys called, in order.
    static std::vector<std::string> calls();
    // The inputs of the last call of `key` (empty when it never ran).
    static std::map<std::string, SeenInput> lastInputs(const std::string& key);
};

enum class GeneratorInputs { refS, plain };
enum class GeneratorOutput { audio, waveform, xPre };
enum class WeightsLayout { none, channelsFirst, channelsLast, rankOne }; // weights_x10 as [1, 1, L], [1, L, 1], [L]

struct V3FolderOptions {
    std::vector<int> albertBuckets{8, 16};     // "KokoroAlbert_<B>" in fast
    std::vector<int> decoderBuckets{4, 8};     // "KokoroDecoderPre_<D>" in decoder
    std::vector<std::string> extraFastFiles{}; // further entries in fast (names only, empty bundles)
    std::vector<float> durations{1, 1, 1};     // PostAlbert's "duration" values (NaN and infinities too)
    float f0 = 150;                            // Prosody's F0 value (voiced above 10)
    int f0Extra = 0;                           // values of F0 beyond 2T
    int tailTrim = 0;                          // samples Tail leaves out of 600T
    GeneratorInputs generatorInputs = GeneratorInputs::plain;
    GeneratorOutput generatorOutput = GeneratorOutput::audio;
    WeightsLayout weights = WeightsLayout::none;
    bool packages = false;         // write every model as a package, not a compiled bundle
    bool prosodyWithoutF0 = false; // Prosody declares no "F0"
};

// The folders root/base, root/fast and root/decoder; registers the kinds once per process.
void writeV3Folders(const std::filesystem::path& root, const V3FolderOptions& options = {});

// The seven models of the legacy chain as compiled bundles in `folder` ("KokoroAlbert.mlmodelc",
// ..., "KokoroTail_v2.mlmodelc": the v3 base models above, whose tensors and types are the
// legacy chain's), each with a "model.mil" holding the flexible-shape marker so the cache repair
// keeps it. Stems in `omit` ("KokoroNoise_v2", ...) are left out. Registers the kinds.
void writeStageBundles(const std::filesystem::path& folder, const V3FolderOptions& options = {},
                       const std::set<std::string>& omit = {});

} // namespace testsupport::kokoro
