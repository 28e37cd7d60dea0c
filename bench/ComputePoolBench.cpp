// The cost of handing work to a compute pool: back-to-back calls of `threads` parts, each part
// a few hundred nanoseconds of arithmetic, as the decoder makes one per layer block and token.
//   BM_ParallelFor/<threads>  counter "us_per_call": wall time per call
#include "platform/accelerate/ComputePool.hpp"

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

namespace {

using platform::accelerate::ComputePool;

void BM_ParallelFor(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    ComputePool pool(threads);
    std::vector<double> sums(static_cast<std::size_t>(threads));
    const auto part = [&](std::size_t index) {
        double sum = 0;
        for (int i = 0; i < 256; ++i)
            sum += static_cast<double>(i) * static_cast<double>(index);
        sums[index] += sum;
    };
    for (auto _ : state)
        pool.parallelFor(sums.size(), part);
    benchmark::DoNotOptimize(sums.data());
    state.counters["us_per_call"] = benchmark::Counter(1e-6 * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_ParallelFor)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
