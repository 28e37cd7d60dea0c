/*
 * Formats the stage times and token count of one request as a single line of text; the audio
 * length is the sample count divided by the rate, so 36,000 samples at 24,000 Hz are 1.5 seconds.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxSynthesisResult.hpp"

#include "Norvox/TTS/Common/EngineTiming.hpp"
#include "platform/core/DecimalText.hpp"

namespace norvox {

std::string ChatterboxSynthesisResult::timingLine(int sampleRate) const {
    const double seconds = static_cast<double>(samples.size()) / sampleRate;
    return "Synthesized " + platform::decimalText(seconds, 2) + "s (" + std::to_string(speechTokenCount) +
           " tokens): prefill " + EngineTiming::wholeMilliseconds(prefillSeconds) + "ms, decode " +
           EngineTiming::perStep(decodeSeconds, decodeSteps) + "ms/token, flow " +
           EngineTiming::wholeMilliseconds(flowSeconds) + "ms, vocoder " +
           EngineTiming::wholeMilliseconds(vocoderSeconds) + "ms";
}

} // namespace norvox
