#pragma once

#include "Lextide/src/fst/openfst/Grammar.hpp"

#include <optional>
#include <string>
#include <string_view>

// One grammar applied to one text: the output of the cheapest complete path.
namespace lextide::fst::engine {

// The text's bytes composed with the grammar; the output labels of the best path as UTF-8
// (invalid sequences become U+FFFD). Nothing when no path accepts the text, when the output is
// empty, or when the machine has a cycle that the search cannot order. Safe from any thread.
std::optional<std::string> apply(const Grammar& grammar, std::string_view text);
// The best-path search over an already composed machine.
std::optional<std::string> best_path_output(const Machine& machine);
std::optional<std::string> best_path_output(const PackedMachine& machine);

} // namespace lextide::fst::engine
