#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace lextide::fst {

// One arc of a weighted transducer over byte labels (0 is epsilon).
struct Arc {
    std::uint32_t input;
    std::uint32_t output;
    float weight; // tropical: weights add along a path, the smaller total wins
    std::uint32_t target;
};

// A weighted transducer as plain data: what the best-path search reads and what tests build.
struct Machine {
    std::optional<std::uint32_t> start;
    std::vector<float> finalWeights;    // one per state; +infinity means not final
    std::vector<std::vector<Arc>> arcs; // one list per state, in stored order

    std::uint32_t addState(float finalWeight);
};

// The same with the arcs of all states in one array, state after state: what a composition
// makes, without an allocation per state.
struct PackedMachine {
    std::optional<std::uint32_t> start;
    std::vector<float> finalWeights;   // one per state; +infinity means not final
    std::vector<std::uint32_t> firsts; // where each state's arcs begin in `arcs`, then the end
    std::vector<Arc> arcs;
};

} // namespace lextide::fst
