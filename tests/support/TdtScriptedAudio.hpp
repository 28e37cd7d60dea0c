#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// Script in audio: test clips for the TDT recognizer whose every 1280-sample encoder frame
// says what the fake joint network will decide there, so tests of windows, seams and merges
// can be checked against a known token script.
//
// A scripted frame is eight 160-sample hops, each a constant value:
//   hop 0 and 7  0.5, the marker (a frame whose two markers are not both there is silence)
//   hop 1        (token + 1) / 16384        the token the joint emits (the blank id: a loud blank)
//   hop 2        (durationBin + 1) / 16     the duration bin it gives with the token
//   hop 3        probability                its probability, as given
//   hop 4        (secondToken + 1) / 16384  a second token at the same frame, or 0
//   hop 5        (alternative + 1) / 16384  the second top-K candidate, or 0
//   hop 6        0 (reserved)
// Silent frames are zeros. Scripted frames are loud (RMS about 0.25), silence has no energy,
// and a frame decodes the same wherever a window starts, as long as windows start on multiples
// of 1280 samples (every window of the recognizer does).
//
// The fake kinds (TdtFakes.hpp) carry the code from the samples through the preprocessor's mel
// hops and the encoder's frames to the joint, which decides:
//   silence                 blank, duration bin 1, probability 1
//   a token                 the token with its bin and probability, unless the decoder was
//                           last advanced with that very token: then the second token (with
//                           bin 0) if there is one, else blank with bin 1. So a bin-0 token
//                           followed by a second token gives two tokens at one frame, a frame
//                           the search visits again after its token gives blank, and a script
//                           must not give one token twice in a row (silence between does not
//                           count: blanks leave the decoder as it is).
//   the blank id as token   blank with the scripted bin (bin 2 and more jump over frames)
// With top-K outputs the joint lists [decision, alternative or blank, blank ...] with logits
// [2, 1, 0 ...].
namespace testsupport::tdt {

inline constexpr int samplesPerFrame = 1280;
inline constexpr int samplesPerHop = 160;
inline constexpr int hopsPerFrame = 8;

struct FrameCode {
    int token = 0;
    int durationBin = 1;
    float probability = 0.9f;
    std::optional<int> secondToken;
    std::optional<int> alternative;

    friend bool operator==(const FrameCode&, const FrameCode&) = default;
};

// The code that eight hop values carry; none for a silent frame.
std::optional<FrameCode> decodeHops(const float (&hops)[hopsPerFrame]);
// The eight hop values of a code.
void encodeHops(const FrameCode& code, float (&hops)[hopsPerFrame]);

// Builds a clip frame by frame.
class ScriptedAudio {
public:
    ScriptedAudio& token(int token, int durationBin = 1, float probability = 0.9f);
    ScriptedAudio& frame(const FrameCode& code);
    ScriptedAudio& silence(int frames = 1);
    // Trailing samples that do not make a whole frame (zeros).
    ScriptedAudio& tail(int samples);

    std::int64_t frameCount() const { return static_cast<std::int64_t>(frames_.size()); }
    std::vector<float> samples() const;
    // The code of every frame (none for silence), in order.
    const std::vector<std::optional<FrameCode>>& frames() const { return frames_; }

private:
    std::vector<std::optional<FrameCode>> frames_;
    int tailSamples_ = 0;
};

} // namespace testsupport::tdt
