#pragma once

#include "Norvox/Streaming/StreamingChunkSize.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/EouScriptedAudio.hpp"
#include "tests/support/FakeModels.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Fake model kinds and bundle writer for the end-of-utterance engine. The kinds carry the script
// of a ScriptedAudio clip (EouScriptedAudio.hpp, which also says what the joint decides) from the
// mel features to the joint's decision, reading every input through its strides:
//   "eou.fake.encoder"  audio_signal [1, 128, F], audio_length [1], pre_cache, cache_last_channel,
//                       cache_last_time, cache_last_channel_len -> encoded_output [1, D, T] with
//                       T = ceil(F / melFramesPerFrame), frame t read from mel frame
//                       t × melFramesPerFrame + melFramesPerFrame / 2; each declared "new_*" cache
//                       is its input, the channel length plus 1 (so it counts windows). Outputs that
//                       are not declared are not produced.
//   "eou.fake.decoder"  targets, target_length, h_in, c_in [1, 1, 640] -> decoder [1, 640, T']
//                       (its last frame holds the target at elements 0 and 639, earlier frames
//                       hold other values), h_out (h_in with element 0 counting steps), c_out
//                       (element 0: the target).
//   "eou.fake.joint"    encoder_step [1, D, 1], decoder_step [1, 640, 1] -> the declared token
//                       output [1] (normally "token_id"). Fails when the two ends of either input
//                       disagree (a misread stride or the wrong decoder frame).
//   "eou.fake.fused"    targets, h_in, c_in, encoder_step -> token_id, h_out, c_out, as decoder and
//                       joint together.
// Each encoder frame vector holds [marker, token, second token or -1, frame, ..., marker, token].
namespace testsupport::eou {

// The encoder output the fake encoder gives for these frames: [1, hiddenSize, frames.size()],
// packed, or with `timeMajor` laid out frame after frame (strides [T × D, 1, D]).
std::shared_ptr<platform::coreml::MLMultiArray>
scriptedEncoderOutput(const std::vector<std::optional<FrameCode>>& frames, int hiddenSize = 16, bool timeMajor = false);

// Registers the four kinds in the shared registry (once per process).
void registerEouFakeKinds();

// Calls of the fake kinds since the last reset(), across all models. Thread-safe.
struct FakeCallLog {
    static void reset();
    static int encoderRuns();
    static int decoderRuns();
    static int jointRuns();
    static int fusedRuns();
    // The cache_last_channel_len each encoder call received, in order.
    static std::vector<std::int64_t> encoderCacheLengths();
};

// What a fake bundle holds.
struct EouBundleSpec {
    norvox::StreamingChunkSize chunkSize = norvox::StreamingChunkSize::ms160;
    bool fused = false;                   // also write "decoder_joint_decision_fused.mlmodelc"
    bool encodedOutput = true;            // declare "encoded_output"
    bool cacheOutputs = true;             // declare the four "new_*" caches
    int hiddenSize = 16;                  // D of the encoder frames (at least 8)
    int decoderFrames = 1;                // T' of the prediction network's output
    std::string tokenOutput = "token_id"; // the joint's output name
    int vocabularySize = 64;              // "▁w<id>" for every id below it
    std::map<int, std::string> pieces;    // pieces that replace the generated ones
};

FakeModel encoderModel(const EouBundleSpec& spec);
FakeModel decoderModel(const EouBundleSpec& spec);
FakeModel jointModel(const EouBundleSpec& spec);
FakeModel fusedModel(const EouBundleSpec& spec);

// Writes the model folders and "vocab.json" into `folder`; gives `folder`.
std::filesystem::path writeEouBundle(const std::filesystem::path& folder, const EouBundleSpec& spec = {});

} // namespace testsupport::eou
