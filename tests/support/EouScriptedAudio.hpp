#pragma once

#include "Norvox/Streaming/StreamingChunkSize.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// Script in audio for the end-of-utterance engine: test clips whose every decoded encoder frame
// (shift / validOutputLen samples: 640 for ms160, 1280 for ms320 and ms1280) says what the fake
// joint network decides there, carried through the engine's real mel front end.
//
// A scripted frame is a chord of tones at 23 code positions, FFT bins 16, 26, ..., 236 (500 Hz
// to 7375 Hz, 312.5 Hz apart, amplitude 0.03 each): position 0 is the marker, positions 1-11
// hold the token's bits and positions 12-22 the bits of the second token + 1 (0: none). A
// position is on when the log-mel value of the band that peaks at its bin is above -8.5 in the
// mel frame at the middle of the encoder frame (an on tone gives about -4.7 or more, leakage
// stays below -12.8). Silent frames are zeros. Every window of the engine starts on a frame
// boundary, so a frame decodes the same in whichever window it is read.
//
// The fake joint (EouFakes.hpp) decides per step:
//   silence                       blank (1026)
//   a token                       the token, unless the decoder was last advanced with that very
//                                 token: then the second token if there is one, else blank. So a
//                                 frame gives at most its token and its second token, and a script
//                                 must not give one token on two frames in a row.
//   the end-of-utterance token    1024, whatever came before
//   the blank token               blank (a loud blank)
namespace testsupport::eou {

inline constexpr int blankToken = 1026;
inline constexpr int eouToken = 1024;
inline constexpr int codePositions = 23;
inline constexpr int firstCodeBin = 16;
inline constexpr int codeBinStep = 10;
inline constexpr float codeAmplitude = 0.03f;
inline constexpr float codeThreshold = -8.5f;

struct FrameCode {
    int token = 0;
    std::optional<int> secondToken;

    friend bool operator==(const FrameCode&, const FrameCode&) = default;
};

// Samples of one decoded encoder frame of a chunk size: 640 or 1280.
int frameSamples(norvox::StreamingChunkSize size);

// The mel band read for each code position (of the engine's 128-band front end).
const std::array<int, codePositions>& codeBands();

// The code a mel frame carries; `melAt(band)` gives the log-mel value of a band, on above
// `threshold` (another one for normalised features). None for silence.
std::optional<FrameCode> decodeMelFrame(const std::function<float(int band)>& melAt, float threshold = codeThreshold);

// Builds a clip frame by frame, for the frame length of one chunk size.
class ScriptedAudio {
public:
    explicit ScriptedAudio(norvox::StreamingChunkSize size) : frameSamples_(eou::frameSamples(size)) {}
    // Frames of any length (the Nemotron engines read 1280-sample frames).
    explicit ScriptedAudio(int frameSamples) : frameSamples_(frameSamples) {}

    ScriptedAudio& token(int token, std::optional<int> secondToken = std::nullopt);
    ScriptedAudio& eou() { return token(eouToken); }
    ScriptedAudio& blank() { return token(blankToken); }
    ScriptedAudio& silence(int frames = 1);

    int frameSamples() const { return frameSamples_; }
    std::int64_t frameCount() const { return static_cast<std::int64_t>(frames_.size()); }
    std::vector<float> samples() const;

private:
    int frameSamples_;
    std::vector<std::optional<FrameCode>> frames_;
};

} // namespace testsupport::eou
