/*
 * Sizes the buffers of a new state from the configuration, each one a flat vector of rows times
 * width zeros, so no later step has to grow them.
 */
#include "Norvox/Diarization/Nemotron3/Nemotron3StreamingState.hpp"

namespace norvox {
namespace {

// Neither factor may be negative: the cast would turn a negative product into a huge size.
std::size_t values(std::int64_t rows, std::int64_t width) { return static_cast<std::size_t>(rows * width); }

} // namespace

Nemotron3StreamingState::Nemotron3StreamingState(const Nemotron3Config& config)
    : spkcache(values(config.spkcacheLen, config.preEncoderDims), 0.0f),
      spkcachePreds(values(config.spkcacheLen, config.numSpeakers), 0.0f),
      fifo(values(config.fifoLen, config.preEncoderDims), 0.0f),
      fifoPreds(values(config.fifoLen, config.numSpeakers), 0.0f) {}

} // namespace norvox
