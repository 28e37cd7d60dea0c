#pragma once

#include "tests/support/CtcScriptedAudio.hpp"
#include "tests/support/CtcTokenizerFiles.hpp"

#include <filesystem>
#include <string>
#include <vector>

// Fake CTC model kinds and the writer of a whole CTC model folder. The kinds carry the script
// of a ScriptedAudio clip (CtcScriptedAudio.hpp) from the samples to the CTC logits:
//   "ctc.fake.mel"      audio [1, 240000] or [240000] (float32 or float16), audio_length [1]
//                       -> melspectrogram_features [1, 1, T] (frame t: the mean of the frame's
//                       real samples, 0 past audio_length), mel_length [1] = ceil(L · T / 240000)
//                       unless "reportsMelLength" is false. Parameter "framesPerWindow" T.
//   "ctc.fake.encoder"  melspectrogram_features, mel_length, input_1 -> logits [1, T, V + 1]
//                       ("layout" "timeMajor") or [1, V + 1, 1, T] ("vocabMajor") under
//                       "outputName". Frame t hears the token its level codes when t is below
//                       mel_length and the token is below V, else the blank (column V); the heard
//                       column gets probability "probability" after a softmax, the others share
//                       the rest. Parameter "vocabSize" V.
namespace testsupport::ctc {

// Registers the two kinds in the shared registry (once per process).
void registerCtcFakeKinds();

// Model runs of the fake kinds since the last reset, across all models. Thread-safe.
struct CtcCallLog {
    static void reset();
    static int melRuns();
    static int encoderRuns();
};

// What a fake CTC model folder holds.
struct CtcBundleSpec {
    int framesPerWindow = 240;                                // CTC frames per 240000-sample window
    std::vector<std::string> pieces = tinyTokenizer().pieces; // vocab.json; V = its size, blank V
    bool writeVocabulary = true;                              // vocab.json
    bool writeTokenizer = true;                               // tokenizer.json of tinyTokenizer()
    bool audioTwoDimensional = true;                          // "audio" [1, 240000] instead of [240000]
    bool audioFloat16 = false;                                // "audio" declared float16
    bool reportsMelLength = true;                             // the mel model gives mel_length
    std::string layout = "timeMajor";                         // or "vocabMajor"
    std::string outputName = "ctc_head_raw_output";           // or "ctc_head_output"
    double probability = 0.9;                                 // of the heard token or blank per frame
};

// Writes MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc and the token files into `folder`.
void writeCtcBundle(const std::filesystem::path& folder, const CtcBundleSpec& spec = {});

} // namespace testsupport::ctc
