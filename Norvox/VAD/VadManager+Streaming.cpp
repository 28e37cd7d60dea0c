/*
 * Advances a live stream by one chunk: runs the model, then moves a two-threshold state machine
 * that can report the start or the end of speech. Nothing is remembered between calls, so the
 * caller passes the state from each result into the next call, in stream order.
 */
#include "Norvox/VAD/VadManager.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norvox {
namespace {

constexpr int maximumTimeResolution = 15; // decimal places a double still tells apart
// Stream positions far beyond any recording, small enough that adding a chunk and the padding
// cannot overflow.
constexpr std::int64_t maximumStreamPosition = std::int64_t{1} << 62;

void checkPositions(const VadStreamState& state) {
    const bool fits =
        state.processedSamples >= 0 && state.processedSamples <= maximumStreamPosition &&
        (!state.tempEndSample || (*state.tempEndSample >= 0 && *state.tempEndSample <= maximumStreamPosition));
    if (!fits) {
        throw std::invalid_argument("VadManager: stream state positions must lie in 0 ... 2^62 samples, got " +
                                    std::to_string(state.processedSamples) + " processed");
    }
}

// position / 16000 s rounded to `decimals` places, halves away from zero.
double roundedSeconds(std::int64_t position, int decimals) {
    // For example, position 4096 is 0.256 s; with one decimal place, 2.56 rounds to 3 and gives
    // 0.3.
    const double scale = std::pow(10.0, decimals);
    return std::round(static_cast<double>(position) / VadManager::sampleRate * scale) / scale;
}

} // namespace

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    if (returnSeconds && (timeResolution < 0 || timeResolution > maximumTimeResolution)) {
        throw std::invalid_argument("VadManager: timeResolution must be between 0 and 15 decimal places, got " +
                                    std::to_string(timeResolution));
    }
    checkPositions(state);
    const float base = config_.defaultThreshold;
    const float onset = config.effectiveOnsetThreshold(base);
    const float release = config.effectiveNegativeThreshold(base);
    const auto padding = config.speechPaddingSamples();
    const auto minSilence = config.minSilenceSamples();

    const auto result = processChunk(chunk, state.modelState);
    // The stream advances by the samples actually given, not by the 4096 the model sees: a chunk
    // of 1000 moves it by 1000.
    const auto count = static_cast<std::int64_t>(chunk.size());
    const auto end = state.processedSamples + count;
    const float p = result.probability;

    VadStreamResult out;
    // Starting from a copy means a probability between release and onset leaves the trigger and
    // any running silence as they were.
    out.state = state;
    out.state.modelState = result.outputState;
    out.state.processedSamples = end;
    out.probability = p;
    std::optional<VadStreamEvent> event;
    if (p >= onset) {
        if (!state.triggered) {
            event = VadStreamEvent{VadStreamEvent::Kind::speechStart,
                                   std::max<std::int64_t>(0, state.processedSamples - padding), std::nullopt};
        }
        out.state.triggered = true;
        // Renewed speech cancels the running silence, so separate short pauses do not add up.
        out.state.tempEndSample.reset();
    } else if (p < release && state.triggered) {
        // The silence is timed from the end of its first quiet chunk, so that chunk counts as 0
        // elapsed.
        const auto silenceStart = state.tempEndSample.value_or(end);
        if (end - silenceStart < minSilence) {
            out.state.tempEndSample = silenceStart;
        } else {
            // Subtracting count goes back to the start of the first quiet chunk when chunks are
            // equally long. If that chunk spans 40960 to 45056 and padding is 1600, the event lies
            // at 45056 + 1600 - 4096 = 42560.
            event = VadStreamEvent{VadStreamEvent::Kind::speechEnd,
                                   std::max<std::int64_t>(0, silenceStart + padding - count), std::nullopt};
            out.state.triggered = false;
            out.state.tempEndSample.reset();
        }
    }
    if (event && returnSeconds) event->time = roundedSeconds(event->sampleIndex, timeResolution);
    out.event = event;
    return out;
}

} // namespace norvox
