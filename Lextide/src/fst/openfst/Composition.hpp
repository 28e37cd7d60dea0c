#pragma once

#include "Lextide/src/fst/openfst/Machine.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace lextide::fst {

// A composed machine with what its making keeps from one text to the next, so that composing
// allocates nothing once these have grown to the texts' size. One thread at a time.
struct Composition {
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t number = 0;
        std::uint32_t round = 0; // the composition that filled it
    };

    PackedMachine machine;
    std::vector<std::pair<std::size_t, std::uint32_t>> pairs; // text position and grammar state of each state
    std::vector<Slot> slots;                                  // from such a pair to its state
    std::uint32_t round = 0;
    std::vector<Arc> arcs; // of the state being made
};

} // namespace lextide::fst
