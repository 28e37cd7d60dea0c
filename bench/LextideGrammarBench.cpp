// The grammar normaliser through the C interface. "first_to_steady" is the time of the first
// English call (which loads the three English grammars) over that of a call after it, both on
// the same sentence; "rss_growth_KiB" is the resident memory added by 10,000 calls after the
// load, which should stay near zero. The English grammars on one text of 1 KB and of 100 KB
// (money with scales, ordinals, grouped numbers, dates and times): "per_byte_ratio" stays near 1,
// as the text is classified span by span, and the peak memory of the process stays under 100 MB.
#include "Lextide/include/lextide.h"
#include "Norvox/Foundation/SystemInfo.hpp"
#include "bench/LinearCost.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

constexpr const char* sentence = "I paid $5.50 for 2 km of cable on January 1st, 2020 at 3:00 pm.";

double secondsOfOneCall(const char* text = sentence) {
    const auto start = std::chrono::steady_clock::now();
    char* result = nemo_tn_fst(text, "en");
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(result);
    nemo_free_string(result);
    return seconds;
}

// Runs once per process: only the first call of the process loads the grammars.
void BM_GrammarFirstCallAgainstSteadyState(benchmark::State& state) {
    for (auto _ : state) {
        const double first = secondsOfOneCall();
        double steady = 0;
        constexpr int calls = 20;
        for (int i = 0; i < calls; ++i)
            steady += secondsOfOneCall();
        state.counters["first_ms"] = first * 1e3;
        state.counters["steady_ms"] = steady / calls * 1e3;
        state.counters["first_to_steady"] = first / (steady / calls);
    }
}
BENCHMARK(BM_GrammarFirstCallAgainstSteadyState)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GrammarMemoryOverManyCalls(benchmark::State& state) {
    for (int i = 0; i < 100; ++i)
        secondsOfOneCall(); // load and warm the allocator
    for (auto _ : state) {
        const auto before = norvox::SystemInfo::currentResidentMemoryBytes().value_or(0);
        for (int i = 0; i < 10'000; ++i)
            secondsOfOneCall("I have $5.");
        const auto after = norvox::SystemInfo::currentResidentMemoryBytes().value_or(0);
        state.counters["rss_growth_KiB"] = (static_cast<double>(after) - static_cast<double>(before)) / 1024;
    }
}
BENCHMARK(BM_GrammarMemoryOverManyCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GrammarLinearCost(benchmark::State& state) {
    constexpr const char* stretch = "I paid $2.5M for 1,000,000 km of cable on the 101st day, January 1st, 2020 at "
                                    "3:00 pm, and $5.50 for 3/4 of it. ";
    bench::linearCost(state, stretch, [](const std::string& text) { secondsOfOneCall(text.c_str()); });
}
BENCHMARK(BM_GrammarLinearCost)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
