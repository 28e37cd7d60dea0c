/*
 * Builds an empty streaming state with its buffers reserved up front, and resets one to the
 * default state.
 */
#include "Norvox/Diarization/SortformerStreamingState.hpp"

namespace norvox {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(std::max<std::int64_t>(0, config.preEncoderDims)), 0.0f) {
    // Negative lengths count as zero; converted to size_t they would ask for a huge reservation.
    const auto rows = [&](std::int64_t frames) {
        return static_cast<std::size_t>(std::max<std::int64_t>(0, frames) *
                                        std::max<std::int64_t>(0, config.preEncoderDims));
    };
    spkcache.reserve(rows(config.spkcacheLen + config.spkcacheUpdatePeriod));
    fifo.reserve(rows(config.fifoLen + config.chunkLen));
}

// The default state's silence mean is empty, not preEncoderDims zeros.
void SortformerStreamingState::cleanup() { *this = SortformerStreamingState(); }

} // namespace norvox
