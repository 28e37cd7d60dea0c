/*
 * Finds the longest run of equal tokens shared by the end of one stream and the start of the next,
 * using a table kept in a single row, then appends to a copy of the first stream what follows that
 * run in the second.
 */
#include "Norvox/ASR/Offline/TokenStreamMerge.hpp"

#include <algorithm>

namespace norvox {

std::vector<std::int32_t> mergeTokenStreams(const std::vector<std::int32_t>& prefix,
                                            const std::vector<std::int32_t>& suffix, int windowTokens, int minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    const auto window = static_cast<std::size_t>(std::max(windowTokens, 0));
    const auto tailLength = std::min(window, prefix.size());
    const auto headLength = std::min(window, suffix.size());
    const auto* tail = prefix.data() + (prefix.size() - tailLength);

    // One row of the longest-common-substring table: run[j] is the run ending at the current
    // tail position and head position j - 1.
    std::vector<std::size_t> run(headLength + 1, 0);
    std::size_t bestLength = 0, bestHeadEnd = 0;
    for (std::size_t i = 0; i < tailLength; ++i) {
        // Going down keeps run[j - 1] at its value for the previous tail position; going up would
        // overwrite it first and could count one tail token several times.
        for (std::size_t j = headLength; j > 0; --j) {
            run[j] = tail[i] == suffix[j - 1] ? run[j - 1] + 1 : 0;
        }
        for (std::size_t j = 1; j <= headLength; ++j) {
            if (run[j] > bestLength) {
                bestLength = run[j];
                bestHeadEnd = j;
            }
        }
    }
    auto merged = prefix;
    // Suffix tokens ahead of the run are dropped with it.
    const auto dropped =
        bestLength >= static_cast<std::size_t>(std::max(minMatch, 0)) && bestLength > 0 ? bestHeadEnd : 0;
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(dropped), suffix.end());
    return merged;
}

} // namespace norvox
