#pragma once

#include <cstdint>
#include <vector>

namespace norvox {

// Joins the token streams of two overlapping windows on their longest common contiguous run:
// the run is looked for between the last `windowTokens` of `prefix` and the first
// `windowTokens` of `suffix`; when it has at least `minMatch` tokens the suffix continues after
// it, otherwise the whole suffix follows. The prefix is never shortened, so its tokens after
// the run stay. Among equally long runs the one ending first in the prefix's tail, then first in
// the suffix's head, wins. An empty side gives the other one.
std::vector<std::int32_t> mergeTokenStreams(const std::vector<std::int32_t>& prefix,
                                            const std::vector<std::int32_t>& suffix, int windowTokens, int minMatch);

} // namespace norvox
