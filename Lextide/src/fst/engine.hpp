#pragma once

#include "Lextide/src/fst/openfst/Grammar.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One grammar applied to one text: the output of the cheapest complete path.
namespace lextide::fst::engine {

// What the compositions and searches of one thread keep from one text to the next, so that
// applying a grammar allocates next to nothing once these have grown to the texts' size.
struct Workspace {
    struct BackPointer {
        bool present = false;
        std::uint32_t from = 0;
        std::uint32_t output = 0;
    };

    Composition composition;
    std::vector<float> distance;
    std::vector<BackPointer> back;
    std::vector<char> mark;
    std::vector<std::pair<std::uint32_t, bool>> stack;
    std::vector<std::uint32_t> order;
};

// The text's bytes composed with the grammar; the output labels of the best path as UTF-8
// (invalid sequences become U+FFFD). Nothing when no path accepts the text, when the output is
// empty, or when the machine has a cycle that the search cannot order. Safe from any thread,
// with a workspace of its own.
std::optional<std::string> apply(const Grammar& grammar, std::string_view text, Workspace& workspace);
std::optional<std::string> apply(const Grammar& grammar, std::string_view text);
// The best-path search over an already composed machine.
std::optional<std::string> best_path_output(const Machine& machine);

} // namespace lextide::fst::engine
