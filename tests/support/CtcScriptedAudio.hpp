#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

// Script in audio for the CTC model pair: test clips whose every CTC frame says which token the
// fake encoder (CtcFakes.hpp) hears there. Frame f of a window of T frames covers samples
// [floor(f · 240000 / T), floor((f + 1) · 240000 / T)); a frame that carries token k is the
// constant (k + 1) / 4096 (exact in float16 up to k = 2047), a silent frame is zeros, which the
// encoder reads as the blank. A scripted frame decodes the same in every window that starts on a
// frame boundary: with T = 240 frames are 1000 samples and every window start (multiples of
// 208000 samples) is one.
namespace testsupport::ctc {

inline constexpr int windowSamples = 240000;
inline constexpr double tokenScale = 4096.0;

// The sample level of a token, and the token a frame's mean level stands for (none: blank).
float tokenLevel(int token);
std::optional<int> tokenFromLevel(double level);

class ScriptedAudio {
public:
    explicit ScriptedAudio(int framesPerWindow = 240) : framesPerWindow_(framesPerWindow) {}

    ScriptedAudio& token(int token, int frames = 1);
    // One frame per token, in order.
    ScriptedAudio& tokens(std::initializer_list<int> tokens);
    ScriptedAudio& tokens(const std::vector<int>& tokens);
    ScriptedAudio& silence(int frames = 1);

    int frameCount() const { return static_cast<int>(frames_.size()); }
    // Seconds per frame when the clip runs in full windows.
    double frameDuration() const { return windowSamples / static_cast<double>(framesPerWindow_) / 16000.0; }
    std::int64_t frameStart(std::int64_t frame) const { return frame * windowSamples / framesPerWindow_; }
    std::vector<float> samples() const;

private:
    int framesPerWindow_;
    std::vector<std::optional<int>> frames_;
};

} // namespace testsupport::ctc
