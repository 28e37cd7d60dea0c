// The merge loop of byte-pair encodings on one long word against many short ones: a word has no
// spaces to split at, so a text of one word is a single piece whatever its length.
#include "Norvox/Foundation/RankedPairMerge.hpp"
#include "bench/LinearCost.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace {

using norvox::RankedPairMerge;

// Rules a tokenizer trained on such words would have, lowest rank first.
const std::map<std::pair<std::string, std::string>, std::int64_t>& rules() {
    static const std::map<std::pair<std::string, std::string>, std::int64_t> table = [] {
        const std::vector<std::pair<std::string, std::string>> ordered = {
            {"l", "o"},    {"e", "r"},     {"lo", "w"},   {"e", "s"}, {"es", "t"}, {"n", "e"},    {"ne", "w"},
            {"low", "er"}, {"low", "est"}, {"new", "er"}, {"w", "i"}, {"wi", "d"}, {"wid", "est"}};
        std::map<std::pair<std::string, std::string>, std::int64_t> ranks;
        for (std::size_t i = 0; i < ordered.size(); ++i)
            ranks.emplace(ordered[i], static_cast<std::int64_t>(i));
        return ranks;
    }();
    return table;
}

void mergeLetters(const std::string& text, RankedPairMerge::Order order) {
    std::vector<std::string> symbols;
    symbols.reserve(text.size());
    for (const char c : text)
        symbols.emplace_back(1, c);
    benchmark::DoNotOptimize(RankedPairMerge::merge(
        std::move(symbols),
        [](const std::string& left, const std::string& right) -> std::optional<std::int64_t> {
            const auto it = rules().find({left, right});
            if (it == rules().end()) return std::nullopt;
            return it->second;
        },
        order));
}

void BM_PairMergeOneWordLinearCost(benchmark::State& state) {
    const auto order = static_cast<RankedPairMerge::Order>(state.range(0));
    bench::linearCost(state, "lowernewestlowestwidest", [&](const std::string& word) { mergeLetters(word, order); });
}
BENCHMARK(BM_PairMergeOneWordLinearCost)
    ->ArgName("everyPlace")
    ->Arg(static_cast<int>(RankedPairMerge::Order::oneAtATime))
    ->Arg(static_cast<int>(RankedPairMerge::Order::everyPlace))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
