#pragma once

#include "Norvox/Hub/CanaryPrecision.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/RecordingKinds.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Fake Canary model kinds, bundle writer and scripted audio. A script is one token (or
// silence) per 1280-sample frame, the frame held at the level (token + 1) / 64 (tokens 0 to
// 62), silence at 0: coarse enough to survive a trip through a 44.1 kHz file. The kinds carry
// it from the samples to the decoder, reading every input through its strides:
//   "canary.fake.preprocessor"  audio_signal [1, 240000], audio_length [1] -> processed
//                               [1, 128, 1501] (band 0: mean of each 160-sample hop of the real
//                               samples), processed_length (audio_length / 160).
//   "canary.fake.encoder"       features, features_length -> encoder in its declared shape
//                               [1, H, T] and type: frame t holds (token + 1) × "scale" at h = 0
//                               and h = H − 1 (from the middle hops of the frame), 0 for
//                               silence and for frames not wholly inside features_length;
//                               encoder_length ⌈features_length / 8⌉.
//   "canary.fake.decoder"       input_ids, decoder_mask [1, L], encoder_embeddings [1, 188, 1024],
//                               encoder_mask [1, 188] -> decoder in its declared shape [1, L', 1024]:
//                               the script is the tokens of the valid frames in order (read
//                               with "encoderScale"); with i
//                               filled positions and "promptLength" p, position i − 1 holds the
//                               script's token i − p (or the end token 3 after it) × "scale" at
//                               h = 0. Fails when the embeddings' two ends disagree (a misread
//                               stride) or the ids after the prompt are not the script so far.
//   "canary.fake.projection"    hidden [1, 1024] -> logits in its declared shape: "peak" at
//                               round(hidden[0] / "scale"), 0 elsewhere.
namespace testsupport::canary {

// Samples of a script: per frame a token or silence, then `tailSamples` zeros.
std::vector<float> scriptedSamples(const std::vector<std::optional<int>>& frames, std::size_t tailSamples = 0);

// What the fake models were given, across all models of one FakeKinds.
struct CallLog {
    struct Window {
        std::int64_t audioLength = 0;
        float firstSample = 0;
    };
    std::vector<Window> preprocessorCalls;
    int decoderRuns = 0;
    std::vector<float> firstEncoderMask; // the encoder mask of the first decoder run
};

// Registers the four kinds while it lives, with one call log.
class FakeKinds : public RecordingKinds<CallLog> {
public:
    FakeKinds();
};

// What a fake model set holds.
struct BundleSpec {
    norvox::CanaryPrecision precision = norvox::CanaryPrecision::int8;
    std::int64_t encoderFrames = 188;                // T of the encoder output
    std::string encoderType = "float32";             // element type of "encoder"
    float encoderScale = 1.0f;                       // the encoder's code scale
    std::optional<std::int64_t> decoderLength = 128; // declared "input_ids" length; none: undeclared shape
    std::string decoderType = "float32";             // element type of "decoder"
    float decoderScale = 1.0f;                       // the decoder's code scale
    std::string logitsType = "float32";              // element type of "logits"
    float logitsPeak = 1.0f;                         // the winning logit
    std::int64_t vocabularySize = 64;                // logits per step
    bool projectionAsPackage = false;                // "Projection.mlpackage" instead of the compiled bundle
    bool withoutProjection = false;                  // neither form
    std::map<int, std::string> vocabulary{};         // "vocab.json"; default: "<unk>" pieces and "▁w<id>"
};

// Writes the set's five files into `folder`; gives `folder`.
std::filesystem::path writeCanaryModels(const std::filesystem::path& folder, const BundleSpec& spec = {});

// The default vocabulary's piece of an id.
std::string defaultPiece(int id);

} // namespace testsupport::canary
