/*
 * Turns a script of tokens and silences, kept as one entry per frame, into piecewise constant
 * samples whose levels map back to the tokens. The appending calls only extend the frame list, and
 * samples() renders it on demand.
 */
#include "tests/support/CtcScriptedAudio.hpp"

#include <algorithm>
#include <cmath>

namespace testsupport::ctc {

float tokenLevel(int token) { return static_cast<float>((token + 1) / tokenScale); }

std::optional<int> tokenFromLevel(double level) {
    // Rounding absorbs small errors in a mean: 6 / 4096 gives token 5, and level 0 gives -1, the
    // blank.
    const auto code = std::lround(level * tokenScale) - 1;
    if (code < 0) return std::nullopt;
    return static_cast<int>(code);
}

ScriptedAudio& ScriptedAudio::token(int token, int frames) {
    frames_.insert(frames_.end(), static_cast<std::size_t>(frames), token);
    return *this;
}

ScriptedAudio& ScriptedAudio::tokens(std::initializer_list<int> tokens) {
    // The explicit vector selects the other overload; the bare list would call this one again.
    return this->tokens(std::vector<int>(tokens));
}

ScriptedAudio& ScriptedAudio::tokens(const std::vector<int>& tokens) {
    for (int t : tokens)
        token(t);
    return *this;
}

ScriptedAudio& ScriptedAudio::silence(int frames) {
    frames_.insert(frames_.end(), static_cast<std::size_t>(frames), std::nullopt);
    return *this;
}

std::vector<float> ScriptedAudio::samples() const {
    std::vector<float> samples(static_cast<std::size_t>(frameStart(frameCount())), 0.0f);
    for (std::size_t f = 0; f < frames_.size(); ++f) {
        if (!frames_[f]) continue;
        // Neighbouring frames share a boundary, so rounding leaves no gap: at 7 frames per window,
        // frame 1 covers [34285, 68571).
        const auto begin = samples.begin() + frameStart(static_cast<std::int64_t>(f));
        const auto end = samples.begin() + frameStart(static_cast<std::int64_t>(f) + 1);
        std::fill(begin, end, tokenLevel(*frames_[f]));
    }
    return samples;
}

} // namespace testsupport::ctc
