#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvox {

// The merge loop of byte-pair encodings: adjacent symbols are joined by ranked rules, the lowest
// rank first, until no adjacent pair has a rule. Tokenizers differ in what one step joins, so the
// order is chosen:
//   - oneAtATime: the lowest-ranked pair, the leftmost of equal ranks, then the pairs are ranked
//     again (a pair the join makes may come next);
//   - everyPlace: the lowest-ranked pair (the leftmost of equal ranks names it) at every place it
//     occurs, left to right without overlap, before pairs the joins made are ranked.
// Either gives what a pass over all pairs per step would give, in time n log n of the symbols (a
// heap of the pairs, a list of the symbols), so a long word costs no more than many short ones.
// Pure; `rankOf` gives a pair's rank, or nothing when no rule joins it.
class RankedPairMerge {
public:
    enum class Order : std::uint8_t { oneAtATime, everyPlace };
    using RankOf = std::function<std::optional<std::int64_t>(const std::string& left, const std::string& right)>;

    RankedPairMerge() = delete;

    static std::vector<std::string> merge(std::vector<std::string> symbols, const RankOf& rankOf, Order order);
};

} // namespace norvox
