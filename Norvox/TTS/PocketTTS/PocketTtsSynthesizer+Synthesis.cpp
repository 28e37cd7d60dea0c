// Whole-text synthesis: the frame stream drained, de-essed on request and encoded as WAV.
#include "Norvox/Foundation/Audio/AudioPostProcessor.hpp"
#include "Norvox/Foundation/Audio/AudioWAV.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizerLogger.hpp"
#include "platform/core/DecimalText.hpp"

#include <chrono>

namespace norvox::PocketTtsSynthesizer {
namespace {

using Clock = std::chrono::steady_clock;

// Passed to applyTtsPostProcessing when the caller asks for de-essing.
constexpr float deEssDecibels = -3.0F;

std::string twoDecimals(double value) { return platform::decimalText(value, 2); }

} // namespace

SynthesisResult synthesize(const Context& context, std::string_view text, const std::string& voice,
                           const SynthesisOptions& options, bool deEss, const platform::CancellationToken& token) {
    // The name is resolved to voice data here and the other overload does the rest; a context
    // without a store already throws on this line.
    const auto voiceData = requiredStore(context).voiceData(voice);
    return synthesize(context, text, voiceData, options, deEss, token);
}

SynthesisResult synthesize(const Context& context, std::string_view text, const PocketTtsVoiceData& voice,
                           const SynthesisOptions& options, bool deEss, const platform::CancellationToken& token) {
    // Called only for its check: without a bound store it throws here, before the log line and the
    // clock start.
    requiredStore(context);
    logger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
    const auto start = Clock::now();
    SynthesisResult result;
    {
        // The stream lives in a block of its own, so it is destroyed, and its producer stopped,
        // before the elapsed time is read.
        auto frames = synthesizeStreaming(context, text, voice, options);
        // A cancelled token ends this loop just as the end of the text does: the samples so far
        // still go through de-essing and encoding, and the caller gets a shorter result, not an
        // error.
        while (auto frame = frames.next(token)) {
            result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
            ++result.frameCount;
        }
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    logger().info("Generated " + std::to_string(result.frameCount) + " frames in " + twoDecimals(elapsed.count()) +
                  "s");
    if (deEss) {
        // Runs before the encoding, so that the returned samples and the WAV data hold the same
        // audio.
        AudioPostProcessor::applyTtsPostProcessing(
            result.samples, static_cast<float>(PocketTtsConstants::audioSampleRate), deEssDecibels, false);
    }
    result.audio = AudioWAV::data(result.samples, PocketTtsConstants::audioSampleRate, true);
    logger().info("Audio duration: " +
                  twoDecimals(static_cast<double>(result.samples.size()) / PocketTtsConstants::audioSampleRate) + "s");
    return result;
}

} // namespace norvox::PocketTtsSynthesizer
