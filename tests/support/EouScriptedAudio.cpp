/*
 * Turns scripted frame codes into audio and reads them back from mel values. A ScriptedAudio
 * collects frames through chained calls, and samples() renders them as sums of sine tones, one for
 * each bit set in the frame's code. On the way back, decodeMelFrame tests one mel band per bit and
 * rebuilds the code. Both directions share the bit layout and the bin spacing, so a change to
 * either must be made on both sides.
 */
#include "tests/support/EouScriptedAudio.hpp"

#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace testsupport::eou {
namespace {

constexpr int tokenBits = 11;
constexpr int fftSize = 512;
constexpr double sampleRate = 16000;

// The code positions that are on for a code: the marker, the token, the second token + 1.
std::uint32_t positionsOf(const FrameCode& code) {
    // Adding 1 keeps 0 free to mean "no second token". Token 5 with second token 2 gives 1 | 5 <<
    // 1 | 3 << 12 = 12299.
    const auto second = static_cast<std::uint32_t>(code.secondToken ? *code.secondToken + 1 : 0);
    return 1u | static_cast<std::uint32_t>(code.token) << 1 | second << (1 + tokenBits);
}

} // namespace

int frameSamples(norvox::StreamingChunkSize size) { return norvox::shiftSamples(size) / norvox::validOutputLen(size); }

const std::array<int, codePositions>& codeBands() {
    static const auto bands = [] {
        const auto filterbank = norvox::AudioMelSpectrogram::createMelFilterbank(fftSize, 128, 16000, 0, 8000);
        std::array<int, codePositions> result{};
        for (int p = 0; p < codePositions; ++p) {
            const auto bin = static_cast<std::size_t>(firstCodeBin) +
                             static_cast<std::size_t>(codeBinStep) * static_cast<std::size_t>(p);
            int best = 0;
            for (int band = 1; band < static_cast<int>(filterbank.size()); ++band) {
                // The strict comparison keeps the lowest band when two weigh the bin equally.
                if (filterbank[static_cast<std::size_t>(band)][bin] > filterbank[static_cast<std::size_t>(best)][bin])
                    best = band;
            }
            result[static_cast<std::size_t>(p)] = best;
        }
        return result;
    }();
    return bands;
}

std::optional<FrameCode> decodeMelFrame(const std::function<float(int band)>& melAt, float threshold) {
    std::uint32_t positions = 0;
    for (int p = 0; p < codePositions; ++p) {
        if (melAt(codeBands()[static_cast<std::size_t>(p)]) > threshold) positions |= 1u << p;
    }
    // Token 0 without a second token sets no bit but the marker, so the marker alone tells it from
    // silence.
    if (!(positions & 1u)) return std::nullopt;
    constexpr std::uint32_t mask = (1u << tokenBits) - 1;
    FrameCode code;
    code.token = static_cast<int>(positions >> 1 & mask);
    if (const auto second = positions >> (1 + tokenBits) & mask; second > 0) code.secondToken = second - 1;
    return code;
}

ScriptedAudio& ScriptedAudio::token(int token, std::optional<int> secondToken) {
    // The limit is 2046 rather than 2047 because the second token is stored plus one and must
    // still fit in 11 bits.
    constexpr int highest = (1 << tokenBits) - 2;
    if (token < 0 || token > highest || (secondToken && (*secondToken < 0 || *secondToken > highest))) {
        throw std::invalid_argument("scripted tokens must lie in 0..2046");
    }
    frames_.push_back(FrameCode{token, secondToken});
    return *this;
}

ScriptedAudio& ScriptedAudio::silence(int frames) {
    frames_.insert(frames_.end(), static_cast<std::size_t>(frames), std::nullopt);
    return *this;
}

std::vector<float> ScriptedAudio::samples() const {
    std::vector<float> samples(frames_.size() * static_cast<std::size_t>(frameSamples_), 0.0f);
    for (std::size_t frame = 0; frame < frames_.size(); ++frame) {
        if (!frames_[frame]) continue;
        const auto positions = positionsOf(*frames_[frame]);
        for (int p = 0; p < codePositions; ++p) {
            if (!(positions >> p & 1u)) continue;
            // The sample rate cancels out, leaving 2π · bin / 512 per sample: bin 16 repeats every
            // 32 samples.
            const double step =
                2 * std::numbers::pi * (firstCodeBin + codeBinStep * p) * (sampleRate / fftSize) / sampleRate;
            for (int i = 0; i < frameSamples_; ++i) {
                // The phase counts from the start of the clip, not of the frame, so a tone that is
                // on in neighbouring frames runs on smoothly. Bin 26 makes 32.5 turns in 640
                // samples and would break if restarted.
                const auto n = frame * static_cast<std::size_t>(frameSamples_) + static_cast<std::size_t>(i);
                samples[n] += codeAmplitude * static_cast<float>(std::sin(step * static_cast<double>(n)));
            }
        }
    }
    return samples;
}

} // namespace testsupport::eou
