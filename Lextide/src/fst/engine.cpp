#include "Lextide/src/fst/engine.hpp"

#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

namespace lextide::fst::engine {
namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

// States reachable from the start into `order`, in the reverse of their depth-first finishing
// order: a topological order. False when the machine has a cycle, which has no such order (its
// back pointers could then even lead round in a loop). `arcsOf(state)` gives a state's arcs.
template <class ArcsOf> bool topologicalOrder(std::uint32_t start, std::size_t states, ArcsOf arcsOf, Workspace& work) {
    enum : char { unvisited, open, finished };
    auto& mark = work.mark;
    auto& stack = work.stack;
    auto& order = work.order;
    mark.assign(states, unvisited);
    stack.assign(1, {start, false});
    order.clear();
    while (!stack.empty()) {
        const auto [state, done] = stack.back();
        stack.pop_back();
        if (done) {
            mark[state] = finished;
            order.push_back(state);
            continue;
        }
        if (mark[state] != unvisited) continue;
        // The open states are exactly the ones on the path from the start to this one.
        mark[state] = open;
        stack.emplace_back(state, true);
        for (const auto& arc : arcsOf(state)) {
            if (mark[arc.target] == open) return false;
            if (mark[arc.target] == unvisited) stack.emplace_back(arc.target, false);
        }
    }
    std::reverse(order.begin(), order.end());
    return true;
}

template <class AnyMachine, class ArcsOf>
std::optional<std::string> bestPathOutput(const AnyMachine& machine, ArcsOf arcsOf, Workspace& work) {
    const auto states = machine.finalWeights.size();
    if (!machine.start || *machine.start >= states) return std::nullopt;
    if (!topologicalOrder(*machine.start, states, arcsOf, work)) return std::nullopt;
    auto& distance = work.distance;
    auto& back = work.back;
    distance.assign(states, infinity);
    back.assign(states, {});
    distance[*machine.start] = 0;
    for (auto state : work.order) {
        if (distance[state] == infinity) continue;
        for (const auto& arc : arcsOf(state)) {
            const float d = distance[state] + arc.weight;
            if (d < distance[arc.target]) {
                distance[arc.target] = d;
                back[arc.target] = {true, state, arc.output};
            }
        }
    }
    std::optional<std::uint32_t> best;
    float bestValue = infinity;
    for (std::uint32_t state = 0; state < states; ++state) {
        const float value = distance[state] + machine.finalWeights[state];
        if (value < bestValue) {
            bestValue = value;
            best = state;
        }
    }
    if (!best) return std::nullopt;

    // The machine is acyclic, so the back pointers lead to the start.
    std::string bytes;
    for (auto state = *best; back[state].present; state = back[state].from)
        if (back[state].output != 0) bytes += static_cast<char>(back[state].output & 0xFF);
    std::reverse(bytes.begin(), bytes.end());
    auto text = platform::unicode::sanitizeUtf8(bytes);
    if (text.empty()) return std::nullopt;
    return text;
}

} // namespace

std::optional<std::string> best_path_output(const Machine& machine) {
    Workspace work;
    return bestPathOutput(
        machine, [&](std::uint32_t state) { return std::span<const Arc>(machine.arcs[state]); }, work);
}

std::optional<std::string> apply(const Grammar& grammar, std::string_view text, Workspace& workspace) {
    if (!grammar.composeWithText(text, workspace.composition)) return std::nullopt;
    const auto& machine = workspace.composition.machine;
    return bestPathOutput(
        machine,
        [&](std::uint32_t state) {
            return std::span<const Arc>(machine.arcs.data() + machine.firsts[state],
                                        machine.firsts[state + 1] - machine.firsts[state]);
        },
        workspace);
}

std::optional<std::string> apply(const Grammar& grammar, std::string_view text) {
    Workspace workspace;
    return apply(grammar, text, workspace);
}

} // namespace lextide::fst::engine
