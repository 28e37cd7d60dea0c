/*
 * Grows both per-state lists together, so the returned index, from 0, fits either.
 */
#include "Lextide/src/fst/openfst/Machine.hpp"

namespace lextide::fst {

std::uint32_t Machine::addState(float finalWeight) {
    finalWeights.push_back(finalWeight);
    arcs.emplace_back();
    return static_cast<std::uint32_t>(finalWeights.size() - 1);
}

} // namespace lextide::fst
