#pragma once

#include "Lextide/src/fst/openfst/Grammar.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

// The grammars compiled into the program: gzip members of OpenFst binary machines, each loaded
// on first use under its own one-time initialiser and kept until the process ends.
namespace lextide::fst {

enum class GrammarId {
    deClassify,
    deVerbalize,
    enClassify,
    enVerbalize,
    enPost,
    esClassify,
    esVerbalize,
    frClassify,
    frVerbalize,
    hiClassify,
    hiVerbalize,
    hiPost,
    jaClassify,
    jaVerbalize,
    zhClassify,
    zhVerbalize,
};
inline constexpr std::size_t grammarCount = 16;

// The grammar of one embedded array, loaded on the first call. Concurrent first calls wait for
// the one load; a bundled grammar that does not load stops the process (a defect of the build).
const Grammar& grammar(GrammarId id);
// How many embedded grammars this process has loaded so far.
std::size_t grammars_loaded();

// Loads one gzip member: stops the process with "bundled grammar is valid gzip" when it does not
// unpack, and with "bundled grammar is valid OpenFST binary" when the machine does not parse.
Grammar load_gz(const unsigned char* data, std::size_t length);
// The same load without stopping: the grammar, or the message of the failure in `failure`.
std::optional<Grammar> read_gz(std::string_view member, std::string_view& failure);

} // namespace lextide::fst
