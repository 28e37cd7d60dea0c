#pragma once

#include "tests/support/FakeCallRecorder.hpp"
#include "tests/support/FakeModels.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Fake StyleTTS2 stage models, one registered kind ("styletts2.fake") playing each stage by its
// "role" parameter, with the stages' input names, shapes (token and frame axes flexible, BERT and
// the sampler fixed to their bucket's T) and sorted output names. Every call is recorded. Values:
//   text_encoder  t_en [1, Ct, N]            = token + 1000 c
//   bert          bert_dur [1, T, Cb]         = token / 2;  d_en [1, Cd, T] = token + 10 c
//   ref_encoder   ref_s [1, 256]              = mean of the mel + i / 1000
//   sampler       s_pred [1, 256]             = noise_init
//   duration      d [1, N, Cp] = d_en(0, t) + c;  logits [1, N, B] scripted to the frame counts
//   f0n           F0_pred, N_pred [1, 2F] = 1, 2;  har_source [1, 1, 4F] = 0.5
//   decoder_pre   x_pre [1, 512, 2F]          = 0
//   decoder       audio [1, 300 F]            = ref[i mod 128]
namespace testsupport::styletts2 {

struct FakeOptions {
    std::int64_t textChannels = 4;                // Ct of the text encoder
    std::int64_t bertDurChannels = 3;             // Cb of bert_dur
    std::int64_t dEnChannels = 5;                 // Cd of d_en
    std::optional<std::int64_t> dEnPositions{};   // d_en's last dimension instead of T
    std::int64_t prosodyChannels = 2;             // Cp of the duration predictor's d
    std::vector<std::int64_t> frames{2};          // frames of token i: frames[i mod size]
    std::int64_t samplerValues = 256;             // values the sampler gives
    std::int64_t decoderPreChannels = 512;        // channels of x_pre
    std::optional<std::int64_t> decoderSamples{}; // samples of audio instead of 300 F
    std::string failingRole{};                    // a role whose predictions throw
};

using SeenInput = fakes::SeenInput;

// What the fakes saw since the last reset(); thread-safe.
struct CallLog {
    static void reset();
    // The roles called, in order ("bert" and "sampler" carry their T: "bert57", "sampler64").
    static std::vector<std::string> calls();
    // The last input `name` of `call` (a name from calls()); empty when never seen.
    static SeenInput input(const std::string& call, const std::string& name);
};

// The eight default bundles and the six bucket bundles into `folder`.
void writeBundles(const std::filesystem::path& folder, const FakeOptions& options = {});
// The StyleTTS2 hub repository: the bundles below "iteration_3/compiled".
void writeRepository(const std::filesystem::path& repoRoot, const FakeOptions& options = {});
// The Kokoro hub repository's front-end files: the fake G2P pair and "us_lexicon_cache.json"
// (left out when `lexiconJson` is empty).
void writeKokoroFrontEnd(const std::filesystem::path& repoRoot, const std::string& lexiconJson);
// A small lexicon cache: "hello", "world", "the" and the letters A, I, N, S, U.
std::string lexiconJson();

} // namespace testsupport::styletts2
