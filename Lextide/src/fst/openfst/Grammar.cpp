// Built as C++17: the OpenFst 1.7.9 headers use allocator members that C++20 removed.
#include "Lextide/src/fst/openfst/Grammar.hpp"

#include <fst/vector-fst.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lextide::fst {
namespace {

using ::fst::StdArc;
using ::fst::StdVectorFst;

constexpr float notFinal = std::numeric_limits<float>::infinity();

// OpenFst ends the process on any library error unless this flag is off; an error must
// instead give "no result".
void reportErrorsInsteadOfStopping() {
    static std::once_flag once;
    std::call_once(once, [] { FLAGS_fst_error_fatal = false; });
}

// What a state can do next through input-epsilon arcs alone: the bytes it can read, and in
// bit 0 (no arc reads byte 0, the epsilon label) whether it can end.
class Prospect {
public:
    void addByte(std::uint32_t byte) { words_[byte / 64] |= std::uint64_t{1} << (byte % 64); }
    void addEnd() { words_[0] |= 1; }
    bool reads(unsigned char byte) const { return (words_[byte / 64] >> (byte % 64)) & 1; }
    bool ends() const { return words_[0] & 1; }
    // Adds all that `other` can do; whether that added anything.
    bool merge(const Prospect& other) {
        bool grew = false;
        for (std::size_t i = 0; i < words_.size(); ++i) {
            grew = grew || (other.words_[i] & ~words_[i]) != 0;
            words_[i] |= other.words_[i];
        }
        return grew;
    }

private:
    std::array<std::uint64_t, 4> words_{};
};

// Each state's own reads and ending, then spread back along the input-epsilon arcs until
// nothing grows (a worklist, so cycles of such arcs end too).
std::vector<Prospect> prospectsOf(const PackedMachine& machine) {
    const auto states = static_cast<std::uint32_t>(machine.finalWeights.size());
    std::vector<Prospect> out(states);
    // The sources of each state's input-epsilon arcs, packed as the arcs are.
    std::vector<std::uint32_t> firstSource(states + 1, 0);
    for (const auto& arc : machine.arcs)
        if (arc.input == 0) ++firstSource[arc.target + 1];
    for (std::uint32_t s = 0; s < states; ++s)
        firstSource[s + 1] += firstSource[s];
    std::vector<std::uint32_t> sources(firstSource[states]);
    auto filled = firstSource;
    for (std::uint32_t s = 0; s < states; ++s) {
        if (machine.finalWeights[s] != notFinal) out[s].addEnd();
        for (auto a = machine.firsts[s]; a < machine.firsts[s + 1]; ++a) {
            const auto& arc = machine.arcs[a];
            if (arc.input == 0)
                sources[filled[arc.target]++] = s;
            else if (arc.input <= 0xFF)
                out[s].addByte(arc.input);
        }
    }
    std::vector<std::uint32_t> work(states);
    for (std::uint32_t s = 0; s < states; ++s)
        work[s] = s;
    std::vector<char> queued(states, 1);
    while (!work.empty()) {
        const auto target = work.back();
        work.pop_back();
        queued[target] = 0;
        for (auto i = firstSource[target]; i < firstSource[target + 1]; ++i) {
            const auto source = sources[i];
            if (out[source].merge(out[target]) && !queued[source]) {
                queued[source] = 1;
                work.push_back(source);
            }
        }
    }
    return out;
}

// Numbers the pairs of a text position and a grammar state in the order they are first asked
// for: open addressing in the composition's one array, whose slots of earlier texts count as
// empty by their older round, so that neither a number nor a new text costs an allocation or a
// pass over the array.
class PairNumbers {
public:
    // Sized for about `expected` pairs at first.
    PairNumbers(Composition& composition, std::size_t expected)
        : slots_(composition.slots), round_(nextRound(composition)) {
        auto size = std::max<std::size_t>(slots_.size(), 64);
        while (size < 2 * expected)
            size *= 2;
        if (size > slots_.size()) slots_.assign(size, Composition::Slot{});
    }

    // The pair's number, and whether it was new.
    std::pair<std::uint32_t, bool> number(std::uint64_t key) {
        if ((std::size_t{count_} + 1) * 2 > slots_.size()) grow();
        auto& slot = find(key);
        if (slot.round == round_) return {slot.number, false};
        slot = {key, count_++, round_};
        return {slot.number, true};
    }

private:
    // Round 0 marks no slot; when the count wraps, every slot is emptied once.
    static std::uint32_t nextRound(Composition& composition) {
        if (++composition.round == 0) {
            composition.slots.assign(composition.slots.size(), Composition::Slot{});
            composition.round = 1;
        }
        return composition.round;
    }

    Composition::Slot& find(std::uint64_t key) {
        const auto mask = slots_.size() - 1;
        for (auto at = (key * 0x9E3779B97F4A7C15u) >> 20 & mask;; at = (at + 1) & mask)
            if (slots_[at].round != round_ || slots_[at].key == key) return slots_[at];
    }
    void grow() {
        std::vector<Composition::Slot> old;
        old.swap(slots_);
        slots_.assign(old.size() * 2, Composition::Slot{});
        for (const auto& slot : old)
            if (slot.round == round_) find(slot.key) = slot;
    }

    std::vector<Composition::Slot>& slots_;
    const std::uint32_t round_;
    std::uint32_t count_ = 0;
};

StdVectorFst toOpenFst(const PackedMachine& machine) {
    StdVectorFst fst;
    for (std::size_t s = 0; s < machine.finalWeights.size(); ++s) {
        fst.AddState();
        fst.SetFinal(static_cast<int>(s), machine.finalWeights[s]);
        for (auto a = machine.firsts[s]; a < machine.firsts[s + 1]; ++a) {
            const auto& arc = machine.arcs[a];
            fst.AddArc(static_cast<int>(s), StdArc(static_cast<int>(arc.input), static_cast<int>(arc.output),
                                                   arc.weight, static_cast<int>(arc.target)));
        }
    }
    if (machine.start) fst.SetStart(static_cast<int>(*machine.start));
    return fst;
}

PackedMachine fromOpenFst(const StdVectorFst& fst) {
    PackedMachine machine;
    for (int s = 0; s < fst.NumStates(); ++s) {
        machine.finalWeights.push_back(fst.Final(s).Value());
        machine.firsts.push_back(static_cast<std::uint32_t>(machine.arcs.size()));
        for (::fst::ArcIterator<StdVectorFst> it(fst, s); !it.Done(); it.Next()) {
            const auto& arc = it.Value();
            machine.arcs.push_back(Arc{static_cast<std::uint32_t>(arc.ilabel), static_cast<std::uint32_t>(arc.olabel),
                                       arc.weight.Value(), static_cast<std::uint32_t>(arc.nextstate)});
        }
    }
    machine.firsts.push_back(static_cast<std::uint32_t>(machine.arcs.size()));
    if (fst.Start() != ::fst::kNoStateId) machine.start = static_cast<std::uint32_t>(fst.Start());
    return machine;
}

PackedMachine packed(const Machine& machine) {
    PackedMachine out;
    out.start = machine.start;
    out.finalWeights = machine.finalWeights;
    for (const auto& arcs : machine.arcs) {
        out.firsts.push_back(static_cast<std::uint32_t>(out.arcs.size()));
        out.arcs.insert(out.arcs.end(), arcs.begin(), arcs.end());
    }
    out.firsts.push_back(static_cast<std::uint32_t>(out.arcs.size()));
    return out;
}

bool byInput(const Arc& a, const Arc& b) { return a.input < b.input; }

} // namespace

struct Grammar::Impl {
    PackedMachine machine; // each state's arcs in the order of their input labels, epsilons first
    std::vector<Prospect> prospects;

    explicit Impl(PackedMachine read) : machine(std::move(read)) {
        // Arcs of one label keep their stored order, which decides between paths of equal weight.
        for (std::size_t s = 0; s + 1 < machine.firsts.size(); ++s) {
            const auto from = machine.arcs.begin() + machine.firsts[s];
            const auto to = machine.arcs.begin() + machine.firsts[s + 1];
            if (!std::is_sorted(from, to, byInput)) std::stable_sort(from, to, byInput);
        }
        prospects = prospectsOf(machine);
    }
};

Grammar::Grammar(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

std::optional<Grammar> Grammar::fromBinary(std::string_view bytes) {
    reportErrorsInsteadOfStopping();
    std::istringstream in(std::string(bytes), std::ios::binary);
    std::unique_ptr<StdVectorFst> read(StdVectorFst::Read(in, ::fst::FstReadOptions("bundled grammar")));
    if (!read || read->Properties(::fst::kError, false) != 0) return std::nullopt;
    return Grammar(std::make_shared<Impl>(fromOpenFst(*read)));
}

Grammar Grammar::fromMachine(const Machine& machine) { return Grammar(std::make_shared<Impl>(packed(machine))); }

std::string Grammar::toBinary() const {
    reportErrorsInsteadOfStopping();
    std::ostringstream out(std::ios::binary);
    toOpenFst(impl_->machine).Write(out, ::fst::FstWriteOptions("grammar"));
    return out.str();
}

std::size_t Grammar::stateCount() const { return impl_->machine.finalWeights.size(); }

bool Grammar::composeWithText(std::string_view text, Composition& into) const {
    const auto& grammar = impl_->machine;
    auto& composed = into.machine;
    composed.start.reset();
    composed.finalWeights.clear();
    composed.firsts.clear();
    composed.arcs.clear();
    into.pairs.clear();
    if (!grammar.start) return false;
    // No arc reads a NUL byte: label 0 is the epsilon.
    if (text.find('\0') != std::string_view::npos) return false;
    const auto byte = [&](std::size_t position) { return static_cast<unsigned char>(text[position]); };
    // Whether the state at this position may still lie on a path that accepts the text.
    const auto alive = [&](std::size_t position, std::uint32_t state) {
        const auto& prospect = impl_->prospects[state];
        return position == text.size() ? prospect.ends() : prospect.reads(byte(position));
    };
    if (!alive(0, *grammar.start)) return false;

    // A first guess of the size from the pairs a byte keeps alive, beyond which the buffers grow
    // as they must.
    const auto expected = std::min<std::size_t>(16 * (text.size() + 1), 4096);
    composed.finalWeights.reserve(expected);
    composed.firsts.reserve(expected + 1);
    composed.arcs.reserve(expected);
    auto& pairs = into.pairs;
    pairs.reserve(expected);
    PairNumbers numbers(into, expected);
    bool accepts = false;
    const auto number = [&](std::size_t position, std::uint32_t state) {
        const auto [found, added] = numbers.number(static_cast<std::uint64_t>(position) << 32 | state);
        if (added) {
            const bool atEnd = position == text.size();
            composed.finalWeights.push_back(atEnd ? grammar.finalWeights[state] : notFinal);
            accepts = accepts || (atEnd && grammar.finalWeights[state] != notFinal);
            pairs.emplace_back(position, state);
        }
        return found;
    };
    composed.start = number(0, *grammar.start);
    auto& out = into.arcs; // of one state
    for (std::uint32_t next = 0; next < pairs.size(); ++next) {
        const auto position = pairs[next].first;
        const auto state = pairs[next].second;
        const auto* arcs = grammar.arcs.data() + grammar.firsts[state];
        const auto* end = grammar.arcs.data() + grammar.firsts[state + 1];
        const auto* reading = std::upper_bound(arcs, end, Arc{0, 0, 0, 0}, byInput);
        const auto [from, to] = position == text.size()
                                    ? std::pair{end, end}
                                    : std::equal_range(reading, end, Arc{byte(position), 0, 0, 0}, byInput);
        out.clear();
        const auto add = [&](std::uint32_t input, const Arc& arc, std::size_t at) {
            if (!alive(at, arc.target)) return;
            const Arc step{input, arc.output, arc.weight, number(at, arc.target)};
            // Arcs alike but for their weight are one arc of the lower weight, where the first stood.
            const auto same = std::find_if(out.begin(), out.end(), [&](const Arc& a) {
                return a.input == step.input && a.output == step.output && a.target == step.target;
            });
            if (same == out.end())
                out.push_back(step);
            else
                same->weight = std::min(same->weight, step.weight);
        };
        std::for_each(arcs, reading, [&](const Arc& arc) { add(0, arc, position); });
        std::for_each(from, to, [&](const Arc& arc) { add(arc.input, arc, position + 1); });
        // The search takes the arcs of a state last to first, as OpenFst's epsilon removal left
        // them, which decides between paths of equal weight.
        composed.firsts.push_back(static_cast<std::uint32_t>(composed.arcs.size()));
        composed.arcs.insert(composed.arcs.end(), out.rbegin(), out.rend());
    }
    composed.firsts.push_back(static_cast<std::uint32_t>(composed.arcs.size()));
    return accepts;
}

} // namespace lextide::fst
