/*
 * Builds the all-zero state for a signal's first chunk, each vector at full length.
 */
#include "Norvox/VAD/VadState.hpp"

namespace norvox {

VadState VadState::initial() {
    return {std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
            std::vector<float>(contextLength, 0.0f)};
}

} // namespace norvox
