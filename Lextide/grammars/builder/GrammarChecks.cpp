#include "Lextide/grammars/builder/GrammarChecks.hpp"

#include <fst/compose.h>

namespace lextide::grammars {
namespace {

using ::fst::StdArc;
using ::fst::StdVectorFst;

bool hasInputEpsilonCycle(const StdVectorFst& grammar) {
    enum : char { unvisited, open, finished };
    std::vector<char> mark(static_cast<std::size_t>(grammar.NumStates()), unvisited);
    for (int root = 0; root < grammar.NumStates(); ++root) {
        if (mark[static_cast<std::size_t>(root)] != unvisited) continue;
        std::vector<std::pair<int, bool>> stack{{root, false}};
        while (!stack.empty()) {
            const auto [state, done] = stack.back();
            stack.pop_back();
            auto& m = mark[static_cast<std::size_t>(state)];
            if (done) {
                m = finished;
                continue;
            }
            if (m != unvisited) continue;
            m = open;
            stack.emplace_back(state, true);
            for (::fst::ArcIterator<StdVectorFst> it(grammar, state); !it.Done(); it.Next()) {
                const auto& arc = it.Value();
                if (arc.ilabel != 0) continue;
                const auto target = mark[static_cast<std::size_t>(arc.nextstate)];
                if (target == open) return true;
                if (target == unvisited) stack.emplace_back(arc.nextstate, false);
            }
        }
    }
    return false;
}

bool accepts(const StdVectorFst& grammar, const std::string& text) {
    StdVectorFst acceptor;
    auto state = acceptor.AddState();
    acceptor.SetStart(state);
    for (unsigned char byte : text) {
        const auto next = acceptor.AddState();
        acceptor.AddArc(state, StdArc(byte, byte, StdArc::Weight::One(), next));
        state = next;
    }
    acceptor.SetFinal(state, StdArc::Weight::One());
    StdVectorFst composed;
    ::fst::Compose(acceptor, grammar, &composed);
    return composed.NumStates() > 0 && composed.Start() != ::fst::kNoStateId;
}

} // namespace

std::string contractViolation(const StdVectorFst& grammar, const std::vector<std::string>& mustAccept) {
    if (grammar.InputSymbols() != nullptr || grammar.OutputSymbols() != nullptr) return "it has symbol tables";
    if (grammar.Start() == ::fst::kNoStateId) return "it has no start state";
    for (int state = 0; state < grammar.NumStates(); ++state) {
        int previous = 0;
        for (::fst::ArcIterator<StdVectorFst> it(grammar, state); !it.Done(); it.Next()) {
            const auto& arc = it.Value();
            if (arc.ilabel < 0 || arc.ilabel > 255 || arc.olabel < 0 || arc.olabel > 255)
                return "a label lies outside 0-255";
            if (arc.ilabel < previous) return "the arcs of a state are not sorted by input label";
            previous = arc.ilabel;
        }
    }
    if (hasInputEpsilonCycle(grammar)) return "it has a cycle of input-epsilon arcs";
    for (const auto& text : mustAccept)
        if (!accepts(grammar, text)) return "it rejects the sample text \"" + text + "\"";
    return {};
}

const std::vector<std::string>& classifySamples() {
    static const std::vector<std::string> samples{
        "",
        "hello",
        "  Hello, world!  ",
        "I have $5.",
        "tab\tand\nline",
        "(5) [x] {y} \"quoted\" 'single' `grave`",
        "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
        "0123456789 3.14 1/2 21st 5 km $1,234.56",
        "caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80",
        "\xC2\xA0non-breaking\xE2\x80\x83spaces",
    };
    return samples;
}

} // namespace lextide::grammars
