#pragma once

#include "Norvox/VAD/VadState.hpp"

#include <cstdint>
#include <optional>

namespace norvox {

// Where a live stream stands between two chunks: the model state, whether the stream is
// inside speech, the start of the current silence run and the samples consumed so far. A plain
// value the caller keeps and passes with the next chunk (VadStreamResult::state).
struct VadStreamState {
    VadState modelState = VadState::initial(); // model state for the next chunk
    bool triggered = false;                    // inside speech
    // Inside speech: the stream position at which the current silence run was first seen.
    std::optional<std::int64_t> tempEndSample = std::nullopt;
    std::int64_t processedSamples = 0; // samples of all chunks given so far

    // The initial model state, not triggered, no silence run, nothing processed.
    static VadStreamState initial() { return {}; }
};

} // namespace norvox
