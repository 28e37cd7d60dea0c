// The cost of the waits between the short steps of one decoded token: 26 stages of 8 parts,
// each part a few hundred nanoseconds of arithmetic, run
//   BM_StagesAsPoolCalls/<threads>  as one compute-pool call per stage;
//   BM_StagesInOneCall/<threads>    as one StagedWork chain (one pool call for all stages).
// Counter "us_per_token": wall time per 26 stages.
#include "platform/accelerate/ComputePool.hpp"
#include "platform/whisper/StagedWork.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using platform::accelerate::ComputePool;
using platform::whisper::StagedWork;

constexpr int stages = 26;
constexpr std::size_t partsPerStage = 8;

struct Sums {
    std::vector<double> values = std::vector<double>(stages * partsPerStage);
    void part(int stage, std::size_t index) {
        double sum = 0;
        for (int i = 0; i < 256; ++i)
            sum += static_cast<double>(i) * static_cast<double>(index + 1);
        values[static_cast<std::size_t>(stage) * partsPerStage + index] += sum;
    }
};

void report(benchmark::State& state) {
    state.counters["us_per_token"] = benchmark::Counter(1e-6 * static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StagesAsPoolCalls(benchmark::State& state) {
    ComputePool pool(static_cast<int>(state.range(0)));
    Sums sums;
    for (auto _ : state) {
        for (int s = 0; s < stages; ++s)
            pool.parallelFor(partsPerStage, [&](std::size_t part) { sums.part(s, part); });
    }
    benchmark::DoNotOptimize(sums.values.data());
    report(state);
}

void BM_StagesInOneCall(benchmark::State& state) {
    ComputePool pool(static_cast<int>(state.range(0)));
    Sums sums;
    StagedWork work;
    for (int s = 0; s < stages; ++s)
        work.add(partsPerStage, [&sums, s](std::size_t part, std::size_t) { sums.part(s, part); });
    for (auto _ : state)
        work.run(pool);
    benchmark::DoNotOptimize(sums.values.data());
    report(state);
}

} // namespace

BENCHMARK(BM_StagesAsPoolCalls)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_StagesInOneCall)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
