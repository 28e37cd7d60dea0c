#include "Norvox/Foundation/RankedPairMerge.hpp"

#include <queue>
#include <tuple>

namespace norvox {
namespace {

constexpr auto none = static_cast<std::size_t>(-1);

// Two adjacent symbols a rule joins, as they were when ranked: slots are places in the input, in
// order, so the lower slot is the leftmost pair. A join bumps the left symbol's version and
// retires the right one, so a pair that no longer stands as ranked is told apart when it comes up.
struct Candidate {
    std::int64_t rank;
    std::size_t left, right;
    std::uint32_t leftVersion, rightVersion;

    bool operator>(const Candidate& other) const { return std::tie(rank, left) > std::tie(other.rank, other.left); }
};

// The symbols as a list over their slots, with the heap of every adjacent pair a rule joins.
class MergeState {
public:
    MergeState(std::vector<std::string> symbols, const RankedPairMerge::RankOf& rankOf)
        : text_(std::move(symbols)), next_(text_.size()), previous_(text_.size()), version_(text_.size(), 0),
          alive_(text_.size(), true), rankOf_(rankOf) {
        for (std::size_t i = 0; i < text_.size(); ++i) {
            next_[i] = i + 1 < text_.size() ? i + 1 : none;
            previous_[i] = i > 0 ? i - 1 : none;
        }
        for (std::size_t i = 0; i + 1 < text_.size(); ++i)
            rank(i, i + 1);
    }

    bool empty() const { return heap_.empty(); }
    const Candidate& top() const { return heap_.top(); }
    Candidate pop() {
        auto candidate = heap_.top();
        heap_.pop();
        return candidate;
    }
    void push(const Candidate& candidate) { heap_.push(candidate); }

    bool standsAsRanked(const Candidate& c) const {
        return alive_[c.left] && alive_[c.right] && next_[c.left] == c.right && version_[c.left] == c.leftVersion &&
               version_[c.right] == c.rightVersion;
    }
    bool joins(const Candidate& c, const std::string& left, const std::string& right) const {
        return text_[c.left] == left && text_[c.right] == right;
    }
    const std::string& text(std::size_t slot) const { return text_[slot]; }

    // Joins the right symbol of a standing pair into its left one.
    void join(const Candidate& c) {
        text_[c.left] += text_[c.right];
        ++version_[c.left];
        alive_[c.right] = false;
        next_[c.left] = next_[c.right];
        if (next_[c.right] != none) previous_[next_[c.right]] = c.left;
    }

    // Ranks the pairs a joined symbol now makes with its neighbours.
    void rankAround(std::size_t slot) {
        if (!alive_[slot]) return;
        if (previous_[slot] != none) rank(previous_[slot], slot);
        if (next_[slot] != none) rank(slot, next_[slot]);
    }

    std::vector<std::string> symbols() && {
        std::vector<std::string> out;
        for (std::size_t slot = text_.empty() ? none : 0; slot != none; slot = next_[slot])
            out.push_back(std::move(text_[slot]));
        return out;
    }

private:
    void rank(std::size_t left, std::size_t right) {
        if (const auto r = rankOf_(text_[left], text_[right]))
            heap_.push({*r, left, right, version_[left], version_[right]});
    }

    std::vector<std::string> text_;
    std::vector<std::size_t> next_, previous_;
    std::vector<std::uint32_t> version_;
    std::vector<bool> alive_;
    const RankedPairMerge::RankOf& rankOf_;
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap_;
};

// One step of everyPlace: every standing place of the pair `first` names, in slot order (the
// heap gives pairs of one rank left to right), then the pairs the joins made.
void joinEveryPlace(MergeState& state, const Candidate& first) {
    const auto left = state.text(first.left), right = state.text(first.right);
    std::vector<std::size_t> joined{first.left};
    std::vector<Candidate> otherPairs; // of the same rank, another rule's
    state.join(first);
    while (!state.empty() && state.top().rank == first.rank) {
        const auto c = state.pop();
        if (!state.standsAsRanked(c)) continue;
        if (!state.joins(c, left, right)) {
            otherPairs.push_back(c);
            continue;
        }
        state.join(c);
        joined.push_back(c.left);
    }
    for (const auto& c : otherPairs)
        state.push(c);
    for (const auto slot : joined)
        state.rankAround(slot);
}

} // namespace

std::vector<std::string> RankedPairMerge::merge(std::vector<std::string> symbols, const RankOf& rankOf, Order order) {
    MergeState state(std::move(symbols), rankOf);
    while (!state.empty()) {
        const auto best = state.pop();
        if (!state.standsAsRanked(best)) continue;
        if (order == Order::everyPlace) {
            joinEveryPlace(state, best);
        } else {
            state.join(best);
            state.rankAround(best.left);
        }
    }
    return std::move(state).symbols();
}

} // namespace norvox
