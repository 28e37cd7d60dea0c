/*
 * Tests compiled grammar machines against the rules the normaliser relies on and returns the first
 * breach as text. A sample text is tried by turning it into a one-path machine and composing that
 * with the grammar. The span rule is tested the other way round: a machine of forbidden texts is
 * composed with the chunk rule, and whatever survives is a chunk that breaks the rule, which is
 * then spelled out as an example. Nothing is kept between calls.
 */
#include "Lextide/grammars/builder/GrammarChecks.hpp"

#include "Lextide/src/fst/spans.hpp"

#include <fst/arcsort.h>
#include <fst/compose.h>
#include <fst/connect.h>

#include <bitset>
#include <deque>

namespace lextide::grammars {
namespace {

using ::fst::StdArc;
using ::fst::StdVectorFst;

// Depth-first search with an explicit stack, following just the arcs that read nothing. An entered
// state is pushed again with `done` set, so it stays open until its successors are finished, and
// the open states are those on the current path. With epsilon arcs 0 to 1 and 1 to 0, state 0 is
// still open when the second arc is seen, which proves the cycle.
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
            // Several predecessors can push a state before it is entered; the later copies are
            // dropped here.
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

// The text becomes a chain of one arc per byte, and the composition keeps only complete paths, so
// an empty result means rejection. For "" the chain is a single state that is both start and
// final, and the grammar must then reach a final state without reading anything.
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

using ByteSet = std::bitset<256>;

ByteSet bytesOf(std::string_view bytes) {
    ByteSet set;
    for (unsigned char byte : bytes)
        set.set(byte);
    return set;
}

// Byte 0 is left out even when the set holds it, as `any` and the negated sets do: label 0 is
// epsilon and would let the machine move on without reading.
void addArcs(StdVectorFst& machine, int from, const ByteSet& bytes, int to) {
    for (int byte = 1; byte < 256; ++byte)
        if (bytes.test(static_cast<std::size_t>(byte))) machine.AddArc(from, StdArc(byte, byte, 0, to));
}

// The texts a chunk must never be: one beginning or ending with white space, one holding white
// space after a closing mark, or after a number mark and before a byte that is neither white
// space nor a digit, or after a full stop that follows no letter and before a digit, and one
// holding a word of `word_letters` or more ASCII letters alone
// followed by white space and an ASCII letter.
StdVectorFst forbiddenChunks() {
    namespace spans = lextide::fst::spans;
    const auto space = bytesOf(spans::white_space);
    const auto any = ByteSet().set();
    const auto digit = bytesOf("0123456789");
    ByteSet letter;
    for (char c = 'a'; c <= 'z'; ++c)
        letter.set(static_cast<unsigned char>(c)).set(static_cast<unsigned char>(c - 'a' + 'A'));
    // `word` must stay last, because the states that count further letters are numbered upwards
    // from it.
    enum State {
        start, leading, body, trailing, afterClosing, afterNumber, numberRun,
        afterOtherByte, stopAfterOther, stopRun, wordStart, wordRun, found, word
    };
    StdVectorFst machine;
    // The word's letters are counted in states word, word + 1, ..., the last of them looping.
    const auto states = static_cast<int>(word) + static_cast<int>(spans::word_letters);
    for (int i = 0; i < states; ++i)
        machine.AddState();
    machine.SetStart(start);
    const auto arcs = [&](State from, const ByteSet& bytes, State to) { addArcs(machine, from, bytes, to); };
    arcs(start, space, leading);
    arcs(leading, any, leading);
    // The machine is nondeterministic: `body` loops on any byte, and at each byte another path may
    // bet that a forbidden pattern begins there. One path that ends in a final state is enough to
    // forbid the text.
    machine.AddArc(start, StdArc(0, 0, 0, body));
    machine.AddArc(start, StdArc(0, 0, 0, wordStart));
    arcs(body, any, body);
    arcs(body, space, trailing);
    arcs(body, bytesOf(spans::closing_marks), afterClosing);
    arcs(afterClosing, space, found);
    arcs(body, bytesOf(spans::number_marks), afterNumber);
    arcs(afterNumber, space, numberRun);
    arcs(numberRun, space, numberRun);
    // White space that ends the chunk right after a number mark does not get here, but the
    // `trailing` state already catches it.
    arcs(numberRun, ~(space | digit), found);
    // A full stop at the start or after any byte but a letter, then white space and a digit.
    machine.AddArc(start, StdArc(0, 0, 0, afterOtherByte));
    // For "5. 3" the path reads 5 into `afterOtherByte`, then the full stop, the space and the
    // digit, and ends in `found`. In "a. 3" the letter before the stop blocks this path. Bytes of
    // multi-byte characters count as other bytes, since only ASCII letters are in `letter`.
    arcs(body, ~letter, afterOtherByte);
    arcs(afterOtherByte, bytesOf("."), stopAfterOther);
    arcs(stopAfterOther, space, stopRun);
    arcs(stopRun, space, stopRun);
    arcs(stopRun, digit, found);
    // A word counts only from the chunk's start or after white space, so letters that follow a
    // bracket or a digit do not start one.
    arcs(body, space, wordStart);
    const auto lastLetter = static_cast<State>(states - 1);
    arcs(wordStart, letter, word);
    // If `word_letters` were 3, the letters would move through `word`, `word + 1` and `word + 2`;
    // the last one loops, so longer words match too, while a shorter word has no arc for the white
    // space after it.
    for (int state = word; state < lastLetter; ++state)
        arcs(static_cast<State>(state), letter, static_cast<State>(state + 1));
    arcs(lastLetter, letter, lastLetter);
    arcs(lastLetter, space, wordRun);
    arcs(wordRun, space, wordRun);
    arcs(wordRun, letter, found);
    arcs(found, any, found);
    // `leading` and `found` loop on any byte, so the rest of the chunk is read after the breach.
    // `trailing` has no arcs out, so it accepts only when the white space is the chunk's last
    // byte.
    for (const int final : {leading, trailing, found})
        machine.SetFinal(final, 0);
    ::fst::ArcSort(&machine, ::fst::OLabelCompare<StdArc>());
    return machine;
}

// The input of one complete path of a trimmed machine: the fewest arcs, found breadth first.
std::string someInput(const StdVectorFst& machine) {
    // Needs a machine with a start state, which the caller has checked. The start keeps -1 as its
    // predecessor, and this ends the walk back.
    const auto states = static_cast<std::size_t>(machine.NumStates());
    std::vector<std::pair<int, int>> from(states, {-1, 0}); // state before, input label
    std::vector<bool> seen(states, false);
    std::deque<int> queue{machine.Start()};
    seen[static_cast<std::size_t>(machine.Start())] = true;
    int reached = machine.Start();
    while (!queue.empty()) {
        reached = queue.front();
        queue.pop_front();
        // Breadth first, so the first final state taken from the queue is one of the nearest.
        if (machine.Final(reached) != StdArc::Weight::Zero()) break;
        for (::fst::ArcIterator<StdVectorFst> it(machine, reached); !it.Done(); it.Next()) {
            const auto& arc = it.Value();
            if (seen[static_cast<std::size_t>(arc.nextstate)]) continue;
            seen[static_cast<std::size_t>(arc.nextstate)] = true;
            from[static_cast<std::size_t>(arc.nextstate)] = {reached, arc.ilabel};
            queue.push_back(arc.nextstate);
        }
    }
    std::string input;
    // Walks from the final state back to the start, hence the insertion at the front. Epsilon
    // labels add no byte.
    for (auto state = reached; from[static_cast<std::size_t>(state)].first >= 0;
         state = from[static_cast<std::size_t>(state)].first)
        if (const auto label = from[static_cast<std::size_t>(state)].second; label != 0)
            input.insert(input.begin(), static_cast<char>(label));
    return input;
}

} // namespace

std::string spanCutViolation(const StdVectorFst& chunk) {
    // Composition matches the outputs of the left machine with the inputs of the right one. The
    // forbidden texts arrive sorted by output label, so only the chunk rule needs sorting, on a
    // copy.
    auto sorted = chunk;
    ::fst::ArcSort(&sorted, ::fst::ILabelCompare<StdArc>());
    StdVectorFst found;
    ::fst::Compose(forbiddenChunks(), sorted, &found);
    ::fst::Connect(&found);
    if (found.NumStates() == 0 || found.Start() == ::fst::kNoStateId) return {};
    return "a chunk holds white space where the text is cut into spans: \"" + someInput(found) + "\"";
}

// The tests run from cheap to costly, and the first failure is returned. An empty `mustAccept`
// limits the check to the machine's structure.
std::string contractViolation(const StdVectorFst& grammar, const std::vector<std::string>& mustAccept) {
    if (grammar.InputSymbols() != nullptr || grammar.OutputSymbols() != nullptr) return "it has symbol tables";
    if (grammar.Start() == ::fst::kNoStateId) return "it has no start state";
    for (int state = 0; state < grammar.NumStates(); ++state) {
        // Starting from 0 lets epsilon arcs come first; equal labels may follow one another.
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
    // Besides plain text these cover the empty text, control white space, ASCII punctuation and
    // UTF-8 sequences of two, three and four bytes.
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
