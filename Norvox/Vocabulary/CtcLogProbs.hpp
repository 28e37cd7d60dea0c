#pragma once

#include <vector>

namespace norvox {

// Per-frame CTC natural-log probabilities: one row per frame, one entry per token id, blank included.
using CtcLogProbs = std::vector<std::vector<float>>;

} // namespace norvox
