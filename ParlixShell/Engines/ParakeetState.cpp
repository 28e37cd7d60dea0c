/*
 * Prints a state as its case name, adding the payload in brackets for the two cases that carry
 * one, as in downloading(40).
 */
#include "ParlixShell/Engines/ParakeetState.hpp"

namespace parlix {

std::ostream& operator<<(std::ostream& out, const ParakeetState& state) {
    using Kind = ParakeetState::Kind;
    switch (state.kind) {
    case Kind::downloading: return out << "downloading(" << state.percent << ")";
    case Kind::failed: return out << "failed(" << state.reason << ")";
    case Kind::missing: return out << "missing";
    case Kind::installed: return out << "installed";
    case Kind::loading: return out << "loading";
    case Kind::ready: return out << "ready";
    }
    // Reached only by a kind outside the enum.
    return out << "?";
}

} // namespace parlix
