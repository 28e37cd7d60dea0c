#pragma once

#include "Lextide/src/fst/openfst/Composition.hpp"
#include "Lextide/src/fst/openfst/Machine.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lextide::fst {

// A loaded weighted finite-state transducer over UTF-8 byte labels with tropical weights, read
// from and written to OpenFst binary files and kept as plain data, with the bytes each state can
// read next worked out once when it is made. Immutable once made.
//
// Thread safety: a Grammar is read-only; any number of threads may compose texts with one
// grammar at the same time. Copies share the machine.
//
// This header stays free of OpenFst, whose headers build only as C++17.
class Grammar {
public:
    // An OpenFst binary file (vector machine, standard arcs); nothing when it does not parse.
    static std::optional<Grammar> fromBinary(std::string_view bytes);
    static Grammar fromMachine(const Machine& machine);

    // The OpenFst binary file of the machine.
    std::string toBinary() const;
    // The byte acceptor of `text` composed with this grammar, into `into.machine`: the pairs of
    // a text position and a state that the start reaches, numbered as they are found, each with
    // its input-epsilon arcs and then those reading the next byte, leaving out every pair whose
    // state cannot read the byte after it (at the end: cannot reach a final state) through
    // input-epsilon arcs. So the work is bounded by the text times the states a byte keeps
    // alive, never by the grammar. False when the grammar has no start, the text holds a NUL
    // byte or no path accepts the text.
    bool composeWithText(std::string_view text, Composition& into) const;
    std::size_t stateCount() const;

private:
    struct Impl;
    explicit Grammar(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

} // namespace lextide::fst
