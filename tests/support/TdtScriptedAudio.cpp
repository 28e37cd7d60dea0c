/*
 * Turns frame codes into constant-valued hops and back, and renders a script of frames into
 * samples. The builder calls append one entry a frame, empty for silence, and samples() encodes
 * only the filled ones. encodeHops and decodeHops share the marker and the two scales, so a change
 * to the hop layout has to be made in both.
 */
#include "tests/support/TdtScriptedAudio.hpp"

#include <cmath>

namespace testsupport::tdt {
namespace {

constexpr float marker = 0.5f;
// A power of two, so a small token code divides without rounding error: token 99 is stored as 100
// / 16384 and comes back as 100 - 1 = 99.
constexpr double tokenScale = 16384.0;
constexpr double binScale = 16.0;

float tokenValue(std::optional<int> token) { return token ? static_cast<float>((*token + 1) / tokenScale) : 0.0f; }

std::optional<int> tokenFrom(float value) {
    // The shift by one keeps 0 free for "no token": a zero hop gives code -1 and so nullopt, while
    // token 0 is stored as 1 / 16384.
    const auto code = std::lround(value * tokenScale) - 1;
    if (code < 0) return std::nullopt;
    return static_cast<int>(code);
}

} // namespace

std::optional<FrameCode> decodeHops(const float (&hops)[hopsPerFrame]) {
    // The threshold is half the marker, 0.25, so hops that were slightly changed on the way still
    // count as marked.
    if (hops[0] < marker / 2 || hops[7] < marker / 2) return std::nullopt;
    FrameCode code;
    code.token = tokenFrom(hops[1]).value_or(0);
    code.durationBin = static_cast<int>(std::lround(hops[2] * binScale)) - 1;
    code.probability = hops[3];
    code.secondToken = tokenFrom(hops[4]);
    code.alternative = tokenFrom(hops[5]);
    return code;
}

void encodeHops(const FrameCode& code, float (&hops)[hopsPerFrame]) {
    hops[0] = marker;
    hops[1] = tokenValue(code.token);
    hops[2] = static_cast<float>((code.durationBin + 1) / binScale);
    hops[3] = code.probability;
    hops[4] = tokenValue(code.secondToken);
    hops[5] = tokenValue(code.alternative);
    hops[6] = 0.0f;
    hops[7] = marker;
}

ScriptedAudio& ScriptedAudio::token(int token, int durationBin, float probability) {
    return frame(FrameCode{token, durationBin, probability, std::nullopt, std::nullopt});
}

ScriptedAudio& ScriptedAudio::frame(const FrameCode& code) {
    frames_.emplace_back(code);
    return *this;
}

ScriptedAudio& ScriptedAudio::silence(int frames) {
    frames_.insert(frames_.end(), static_cast<std::size_t>(frames), std::nullopt);
    return *this;
}

ScriptedAudio& ScriptedAudio::tail(int samples) {
    tailSamples_ = samples;
    return *this;
}

std::vector<float> ScriptedAudio::samples() const {
    // The buffer starts as zeros, so silent frames and the tail need no writing. Two frames and a
    // tail of 100 give 2660 samples.
    std::vector<float> samples(frames_.size() * samplesPerFrame + static_cast<std::size_t>(tailSamples_), 0.0f);
    for (std::size_t frame = 0; frame < frames_.size(); ++frame) {
        if (!frames_[frame]) continue;
        float hops[hopsPerFrame];
        encodeHops(*frames_[frame], hops);
        for (int hop = 0; hop < hopsPerFrame; ++hop) {
            const auto start =
                samples.begin() + static_cast<std::ptrdiff_t>(frame * samplesPerFrame + hop * samplesPerHop);
            std::fill(start, start + samplesPerHop, hops[hop]);
        }
    }
    return samples;
}

} // namespace testsupport::tdt
