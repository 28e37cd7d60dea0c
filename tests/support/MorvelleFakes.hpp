#pragma once

#include "tests/support/RecordingKinds.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Fake Morvelle models, registered as kinds for the lifetime of a MorvelleFakes object, and a
// writer of the variant folders the hub serves:
//   morvelle.text       input_ids int32 [1, N] -> duration (scripted per token), d [1, 224, N] with
//                       d(c, k) = c + k / 1000, asr_tok [1, 512, N] with asr(c, k) = -c - k / 1000
//   morvelle.acoustic   en [1, 224, T], asr [1, 512, T], noise [1, 1, 600 T] -> audio [1, 1, 600 T]
//                       with audio[i] = noise[i] + en(0, i / 600)
namespace testsupport::morvelle {

enum class DurationShape { flat, channel, tooLong }; // [1, N], [1, 1, N], [1, N + 1]

struct TextScript {
    std::vector<float> durations; // per token, the last repeating; empty: 2 frames each
    DurationShape durationShape = DurationShape::flat;
    bool paddedRows = false; // "d" and "asr_tok" with rows longer than N
};

struct MorvelleCalls {
    std::vector<std::vector<std::int32_t>> textIds; // input_ids of each text call
    std::vector<std::vector<float>> noise;          // noise of each acoustic call
    std::vector<std::vector<float>> en;             // en of each acoustic call, channel-major
    std::vector<std::vector<float>> asr;            // asr of each acoustic call, channel-major
};

class MorvelleFakes : public RecordingKinds<MorvelleCalls> {
public:
    MorvelleFakes();
    // What the text model answers from now on.
    void script(TextScript script) { *script_ = std::move(script); }

private:
    std::shared_ptr<TextScript> script_ = std::make_shared<TextScript>();
};

// A vocab.json holding "a" 1, "b" 2, "c" 3, "T" 4, "t" 5, "." 6, " " 7 and the scalars of the
// fake G2P and lexicon answers the tests use.
std::string defaultVocab();
// "MorvelleText.mlmodelc" in `folder`, declaring "duration" with the rank of `durationShape`.
void writeTextModel(const std::filesystem::path& folder, DurationShape durationShape);
// The three files of each variant folder ("int8", "fp32") under `folder`.
void writeRepository(const std::filesystem::path& folder, const std::string& vocab = defaultVocab());

} // namespace testsupport::morvelle
