#pragma once

#include "Lextide/src/fst/openfst/Machine.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lextide::fst {

// A loaded weighted finite-state transducer over UTF-8 byte labels with tropical weights,
// kept in an OpenFst vector machine. Immutable once made.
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
    // The byte acceptor of `text` composed with this grammar, trimmed to complete paths and
    // without epsilon arcs; nothing when the library reports an error, when no path accepts the
    // text, or when no start state is left.
    std::optional<Machine> composeWithText(std::string_view text) const;
    std::size_t stateCount() const;

private:
    struct Impl;
    explicit Grammar(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

} // namespace lextide::fst
