#pragma once

#include "tests/support/FakeModels.hpp"
#include "tests/support/RecordingKinds.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Fake Paraformer and SenseVoice model kinds and bundle writers over a frame script: one
// feature frame per 960 samples, whose first 480 samples hold the frame's weight (its energy)
// and whose last 480 samples hold (token + 1) / 64 (tokens 0 to 62), 0 for none. The kinds read
// every input through its strides:
//   "nar.fake.preprocessor"   waveform [1, N] (scaled by 32768) -> features [1, N / 960, W]
//                             (W: "width", 560): column 0 the weight, columns 1 and W − 1 the
//                             token (−1 for none).
//   "paraformer.fake.encoder" speech [1, B, 560], speech_lengths -> enc_out [1, rows, 512] in
//                             its declared type (rows: B, or "rows" when smaller): row t holds
//                             the weight at 0 and the token + 1 at 1 and 511.
//   "paraformer.fake.alphas"  enc_out -> alphas [1, n]: element 0 of each row ("count" limits n).
//   "paraformer.fake.decoder" enc [1, 512, 512], elen, ac [1, 128, 512], tn -> logits
//                             [1, rows, V]: row k < tn one-hot at round(ac[k][1]) − 1, the
//                             embedding's token. Fails when an encoder row's two token
//                             columns disagree (a misread copy).
//   "sensevoice.fake.encoder" speech, speech_lengths, language, textnorm -> ctc_logits
//                             [1, B + 4, V]: frames 0 to 3 the query tokens 10 + language, 20,
//                             21 and 22 + (textnorm ≠ 15); frame 4 + t the token of loud
//                             input frame t (blank 0 for quiet ones); padding frames token 7.
namespace testsupport::framescript {

// One frame: a weight and a token (none for silence).
struct Frame {
    float weight = 0;
    std::optional<int> token;
};
std::vector<float> scriptedSamples(const std::vector<Frame>& frames);
// Each token as three frames of weights 0.4, 0.4 and 0.2 (summing to one embedding), and
// `silence` quiet frames after each.
std::vector<Frame> tokenFrames(const std::vector<int>& tokens, int silence = 0);

struct CallLog {
    std::vector<std::int64_t> encoderBuckets;       // B of each encoder run
    std::vector<std::int64_t> encoderLengths;       // "speech_lengths" of each encoder run
    std::vector<std::int32_t> languages, textNorms; // SenseVoice queries
    int decoderRuns = 0;
};

class FakeKinds : public RecordingKinds<CallLog> {
public:
    FakeKinds();
};

// What a fake Paraformer set holds.
struct ParaformerSpec {
    bool int8 = false;                         // the int8 encoder and decoder names
    std::string encoderType = "float32";       // element type of "enc_out"
    std::optional<std::int64_t> encoderRows{}; // fewer "enc_out" rows than the bucket
    std::optional<std::int64_t> alphaCount{};  // fewer "alphas" than rows
    std::int64_t logitRows = 128;              // rows of "logits"
    std::int64_t vocabularySize = 64;
    bool alphasAsPackage = false;    // "ParaformerCifAlphas.mlpackage" instead of the bundle
    bool withoutAlphas = false;      // neither form
    std::string vocabularyJson = ""; // "vocab.json" text; empty: ["<blank>", "<s>", "</s>", "p3", ...]
};
std::filesystem::path writeParaformerModels(const std::filesystem::path& folder, const ParaformerSpec& spec = {});

// What a fake SenseVoice set holds.
struct SenseVoiceSpec {
    std::string encoderName = "SenseVoiceSmall";
    std::int64_t vocabularySize = 64;
    std::string vocabularyJson = ""; // empty: pieces "p<id>", tags at 10... and 20...
    bool preprocessorAsPackage = false;
    std::int64_t featureWidth = 560; // values per feature frame
};
std::filesystem::path writeSenseVoiceModels(const std::filesystem::path& folder, const SenseVoiceSpec& spec = {});

// The default vocabularies' piece of an id ("p5", tags "<|zh|>" ...).
std::string defaultPiece(int id);

} // namespace testsupport::framescript
