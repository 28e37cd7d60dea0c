#pragma once

#include "Norvox/Diarization/LSEEND/LSEENDMetadata.hpp"
#include "tests/support/FakeModels.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// A fake LS-EEND model kind and bundle writer, in a small geometry: 8 kHz audio, hop 80, window
// 200 (FFT 256), 23 mel bands, chunks of 10 output frames of 100 ms (subsampling 10), context 7,
// 4 speaker slots, one layer of each kind, width 8 with 2 heads.
//   "lseend.fake"  features [1, 105, 23], the six state tensors, valid_mask [10] ->
//                  probs [1, 10, 4]: for speaker k the mean of its tone's mel band (the band
//                  holding speakerFrequencies[k] of SpeakerTones.hpp) over the output frame's
//                  ten mel frames, through a steep sigmoid around the smaller margin of two: above
//                  2 (the normalised log-mel of a tone that was absent most of the stream is well
//                  above it) and above 0.6 times the loudest band's level (a tone's leakage
//                  into other bands stays far below, and the normalisation shrinks both alike).
//                  It has no convolution delay, so after the warm-up is dropped its frames run
//                  convDelay frames ahead of the audio;
//                  each "<state>_new" = "<state>" + 1, element by element, so the state counts
//                  the predictions since its last reset.
//                  With "failWhenAllSpeak", a chunk in which every speaker's band is above the
//                  threshold at once fails the prediction.
//                  With "overlapProbeMicroseconds", see LSEENDFakeSpec.
namespace testsupport::lseend {

inline constexpr int sampleRate = 8000;
inline constexpr std::int64_t chunkSamples = 8000; // audio samples per model chunk

struct LSEENDFakeSpec {
    std::int64_t convDelay = 2;
    // The "config" metadata text; none: the default geometry with convDelay; an empty optional
    // inside: no "config" entry at all.
    std::optional<std::optional<std::string>> config{};
    bool failWhenAllSpeak = false;
    // Above 0, each prediction sleeps this long, and one that overlapped another prediction on
    // the same loaded model adds 1000 more to every state element.
    std::int64_t overlapProbeMicroseconds = 0;
};

// The "config" JSON of the small geometry (snake-case keys) with one key's value replaced by
// the given JSON text, or removed when `value` is empty.
std::string smallConfig(std::int64_t convDelay = 2, const std::string& key = {},
                        const std::optional<std::string>& value = std::nullopt);
norvox::LSEENDMetadata smallMetadata(std::int64_t convDelay = 2);

void registerLSEENDFakeKind();
FakeModel lseendModel(const LSEENDFakeSpec& spec = {});
// Writes folder/<name>.mlmodelc; gives its path.
std::filesystem::path writeLSEENDModel(const std::filesystem::path& folder, const LSEENDFakeSpec& spec = {},
                                       const std::string& name = "ls_eend_fake");

} // namespace testsupport::lseend
