#pragma once

#include "Norvox/ASR/Common/TokenVocabulary.hpp"
#include "Norvox/ASR/TDT/AsrModelVersion.hpp"
#include "Norvox/Hub/ParakeetEncoderPrecision.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/TdtScriptedAudio.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Fake TDT model kinds and bundle writer. The kinds carry the script of a ScriptedAudio clip
// (TdtScriptedAudio.hpp, which also says what the joint decides) from the samples to the
// joint's decision, reading every input through its strides at the real widths:
//   "tdt.fake.preprocessor"       audio_signal [1, N], audio_length [1] -> mel [1, C, N/160 + 1]
//                                 (channel 0: mean of each hop's real samples), mel_length
//                                 (audio_length / 160 + 1). "emptyUnlessFullAudio": true makes
//                                 the mel silent unless audio_length is N.
//   "tdt.fake.encoder"            mel, mel_length -> encoder [1, H, T] or [1, T, H] ("timeMajor"),
//                                 T = ⌈mel frames / 8⌉, encoder_length ⌈mel_length / 8⌉.
//                                 "emptyUnlessFullMel": true or "emptyWhenMelLengthAbove": n make
//                                 every frame silent under those lengths, to drive length policies.
//                                 "latencyMicroseconds" / "jitterMicroseconds" slow it down;
//                                 "failFirstCalls": n fails the first n predictions of a model.
//   "tdt.fake.fusedPreprocessor"  audio_signal, audio_length -> encoder [1, H, T], encoder_length.
//   "tdt.fake.decoder"            targets, target_length, h_in, c_in -> decoder ([1, 640, 1] or
//                                 [1, 1, 640]) holding the target at elements 0 and 639, h_out
//                                 (h_in with element 0 counting runs), c_out (element 0: target).
//   "tdt.fake.joint"              encoder_step [1, H, 1], decoder_step [1, 640, 1] -> token_id,
//                                 token_prob, duration [1, 1, 1] (+ top_k_ids / top_k_logits when
//                                 declared). Parameter "blankId". Fails when the checksums at the
//                                 two ends of either input disagree (a misread stride).
// Each encoder frame vector holds [kind, token, bin, probability, second, alternative, frame, ...
// kind, token]; frame is the window frame index, so the joint can log the frames it visits.
namespace testsupport::tdt {

// The encoder output the fake encoder gives for these frames (silence after them), as a
// [1, H, frameCount] array or, time-major, [1, frameCount, H].
std::shared_ptr<platform::coreml::MLMultiArray>
scriptedEncoderOutput(const std::vector<std::optional<FrameCode>>& frames, std::int64_t frameCount,
                      int hiddenSize = 1024, bool timeMajor = false);

// Registers the five kinds in the shared registry (once per process).
void registerTdtFakeKinds();

// Calls of the fake kinds since the last reset(), across all models. Thread-safe.
struct FakeCallLog {
    static void reset();
    static int preprocessorRuns();
    static int encoderRuns();
    static int decoderRuns();
    static int jointRuns();
    // The window frames the joint was evaluated at, in order (kept only while recording).
    static std::vector<std::int64_t> jointFrames();
    // What each preprocessor call was given: the real samples of its window and the code of the
    // window's first frame (none when it is silent), so that tests can tell which audio it read.
    struct PreprocessorCall {
        std::int64_t audioLength = 0;
        std::optional<FrameCode> firstFrame;
    };
    static std::vector<PreprocessorCall> preprocessorCalls();
    static void setRecordingFrames(bool recording);
};

// What a fake bundle holds; the defaults are those of a v3-family bundle.
struct TdtBundleSpec {
    bool fusedFrontEnd = false; // preprocessor yields encoder frames (no encoder file)
    std::string encoderFileName = "Encoder.mlmodelc";
    std::string decoderFileName = "Decoder.mlmodelc";
    std::string jointFileName = "JointDecisionv3.mlmodelc";
    std::string vocabularyFileName = "parakeet_vocab.json";
    int blankId = 8192;           // the joint's blank; vocabulary size
    int encoderHiddenSize = 1024; // 512 for the fused front end
    int decoderLayers = 2;
    int melChannels = 16;           // channels of the mel features
    bool encoderTimeMajor = false;  // encoder [1, T, H] instead of [1, H, T]
    bool decoderHiddenLast = false; // decoder [1, 1, 640] instead of [1, 640, 1]
    std::string decoderOutputDataType = "float32";
    int topK = 0;                              // top-K candidates the joint lists; 0: no outputs
    std::optional<int> topKLogitCount;         // a different logit count, for mismatch tests
    std::string preprocessorParameters = "{}"; // extra kind parameters, merged in
    std::string encoderParameters = "{}";
    std::map<int, std::string> pieces; // vocabulary pieces that replace the generated ones
    bool vocabularyAsObject = false;   // {"id": piece} instead of [piece, ...]
};

// The spec of a version's bundle: its file names, blank id, widths and layer count.
TdtBundleSpec specFor(norvox::AsrModelVersion version,
                      norvox::ParakeetEncoderPrecision precision = norvox::ParakeetEncoderPrecision::int8);

// The vocabulary a spec writes: "▁w<id>" for every id below the blank, then the spec's pieces.
norvox::TokenVocabulary vocabularyFor(const TdtBundleSpec& spec);

FakeModel preprocessorModel(const TdtBundleSpec& spec);
FakeModel encoderModel(const TdtBundleSpec& spec);
FakeModel decoderModel(const TdtBundleSpec& spec);
FakeModel jointModel(const TdtBundleSpec& spec);

// Writes the bundle's model folders and vocabulary file into `folder`; gives `folder`.
std::filesystem::path writeTdtBundle(const std::filesystem::path& folder, const TdtBundleSpec& spec);
void writeVocabulary(const std::filesystem::path& file, const TdtBundleSpec& spec);

} // namespace testsupport::tdt
