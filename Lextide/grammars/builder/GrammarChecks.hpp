#pragma once

#include <fst/vector-fst.h>

#include <string>
#include <vector>

namespace lextide::grammars {

// What the normaliser requires of every grammar it embeds: no symbol tables, labels 0-255, arcs
// sorted by input label, no cycle of input-epsilon arcs (the best-path search needs an acyclic
// composed machine), a start state; and of a classify grammar, that it accepts every sample
// text. Returns what is wrong, or "" when nothing is.
std::string contractViolation(const fst::StdVectorFst& grammar, const std::vector<std::string>& mustAccept);

// What the pipeline's cut of a text into spans (Lextide/src/fst/spans.hpp) requires of a classify
// grammar's rule `chunk`: no chunk begins or ends with white space or holds a run of white space
// where a text is cut. Returns what is wrong with the shortest such chunk, or "" when nothing is.
std::string spanCutViolation(const fst::StdVectorFst& chunk);

// Texts every classify grammar must accept: any text gets tokens.
const std::vector<std::string>& classifySamples();

} // namespace lextide::grammars
