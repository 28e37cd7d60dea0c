#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// A fake whole-file Sortformer model for the tests. Kind "offline.fake.sortformer":
//   "mel" [1, 128, 3072] float32 (band-major), "mel_length" [1] int32
//   -> "speaker_preds" [1, 384, 4] float32, frame-major.
// Output frame i (of the first ceil(mel_length / 8)) gives each tone speaker of SpeakerTones
// 0.95 when the log-mel band of its tone, averaged over the frame's eight valid mel frames, is
// above onLevel, else 0.01; later frames are 0. With "rotate" the speakers' slots turn by one
// from call to call (speaker k in slot (k + call) mod 4), so that only aligning each window to
// the result so far recovers them. With "markCalls" a speaking slot tells the calls apart.
namespace testsupport::diarization {

struct OfflineSortformerSpec {
    bool rotate = true;                   // turn the slot order from call to call
    bool markCalls = false;               // a speaking slot gives 0.1 x (call + 1) instead of 0.95
    std::int64_t outputFrames = 384;      // frames of "speaker_preds" (fewer: a short output)
    std::string output = "speaker_preds"; // the output's name
    std::string kind = "offline.fake.sortformer";
    bool asPackage = false; // write "SortformerOffline_v2.1.mlpackage", which needs compiling
};

// The log-mel level above which a tone band counts as speaking.
inline constexpr float onLevel = -6.0f;

// Writes folder/"SortformerOffline_v2.1.mlmodelc" (or the package); gives its path.
std::filesystem::path writeOfflineSortformerModel(const std::filesystem::path& folder,
                                                  const OfflineSortformerSpec& spec = {});

} // namespace testsupport::diarization
