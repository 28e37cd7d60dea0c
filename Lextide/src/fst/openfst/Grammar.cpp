// Built as C++17: the OpenFst 1.7.9 headers use allocator members that C++20 removed.
#include "Lextide/src/fst/openfst/Grammar.hpp"

#include <fst/compose.h>
#include <fst/rmepsilon.h>
#include <fst/vector-fst.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace lextide::fst {
namespace {

using ::fst::StdArc;
using ::fst::StdVectorFst;

// OpenFst ends the process on any library error unless this flag is off; an error must
// instead give "no result".
void reportErrorsInsteadOfStopping() {
    static std::once_flag once;
    std::call_once(once, [] { FLAGS_fst_error_fatal = false; });
}

// Stops the process when OpenFst refuses to build the machine of a text: that is a defect of
// this program, never of its input.
[[noreturn]] void stop(const char* step) {
    std::fprintf(stderr, "lextide: %s\n", step);
    std::abort();
}

} // namespace

struct Grammar::Impl {
    StdVectorFst machine;
};

Grammar::Grammar(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

std::optional<Grammar> Grammar::fromBinary(std::string_view bytes) {
    reportErrorsInsteadOfStopping();
    std::istringstream in(std::string(bytes), std::ios::binary);
    std::unique_ptr<StdVectorFst> read(StdVectorFst::Read(in, ::fst::FstReadOptions("bundled grammar")));
    if (!read || read->Properties(::fst::kError, false) != 0) return std::nullopt;
    auto impl = std::make_shared<Impl>();
    impl->machine = std::move(*read);
    // Computed once here and cached, so composition never scans the arcs for their order.
    impl->machine.Properties(::fst::kILabelSorted, true);
    return Grammar(std::move(impl));
}

Grammar Grammar::fromMachine(const Machine& machine) {
    reportErrorsInsteadOfStopping();
    auto impl = std::make_shared<Impl>();
    auto& fst = impl->machine;
    for (std::size_t s = 0; s < machine.finalWeights.size(); ++s) {
        fst.AddState();
        fst.SetFinal(static_cast<int>(s), machine.finalWeights[s]);
    }
    for (std::size_t s = 0; s < machine.arcs.size(); ++s)
        for (const auto& arc : machine.arcs[s])
            fst.AddArc(static_cast<int>(s), StdArc(static_cast<int>(arc.input), static_cast<int>(arc.output),
                                                   arc.weight, static_cast<int>(arc.target)));
    if (machine.start) fst.SetStart(static_cast<int>(*machine.start));
    return Grammar(std::move(impl));
}

std::string Grammar::toBinary() const {
    std::ostringstream out(std::ios::binary);
    impl_->machine.Write(out, ::fst::FstWriteOptions("grammar"));
    return out.str();
}

std::size_t Grammar::stateCount() const { return static_cast<std::size_t>(impl_->machine.NumStates()); }

std::optional<Machine> Grammar::composeWithText(std::string_view text) const {
    reportErrorsInsteadOfStopping();
    StdVectorFst acceptor;
    auto state = acceptor.AddState();
    acceptor.SetStart(state);
    if (acceptor.Start() != state) stop("start state");
    for (unsigned char byte : text) {
        const auto next = acceptor.AddState();
        acceptor.AddArc(state, StdArc(byte, byte, StdArc::Weight::One(), next));
        if (acceptor.NumArcs(state) != 1) stop("add transition");
        state = next;
    }
    acceptor.SetFinal(state, StdArc::Weight::One());
    if (acceptor.Final(state) != StdArc::Weight::One()) stop("final state");

    StdVectorFst composed;
    ::fst::Compose(acceptor, impl_->machine, &composed);
    if (composed.Properties(::fst::kError, false) != 0) return std::nullopt;
    if (composed.NumStates() == 0 || composed.Start() == ::fst::kNoStateId) return std::nullopt;
    ::fst::RmEpsilon(&composed);
    if (composed.Properties(::fst::kError, false) != 0 || composed.Start() == ::fst::kNoStateId) return std::nullopt;

    Machine result;
    result.start = static_cast<std::uint32_t>(composed.Start());
    for (int s = 0; s < composed.NumStates(); ++s) {
        result.addState(composed.Final(s).Value());
        for (::fst::ArcIterator<StdVectorFst> it(composed, s); !it.Done(); it.Next()) {
            const auto& arc = it.Value();
            result.arcs.back().push_back(Arc{static_cast<std::uint32_t>(arc.ilabel),
                                             static_cast<std::uint32_t>(arc.olabel), arc.weight.Value(),
                                             static_cast<std::uint32_t>(arc.nextstate)});
        }
    }
    return result;
}

} // namespace lextide::fst
