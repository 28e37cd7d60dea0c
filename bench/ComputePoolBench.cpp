// The cost of handing work to a compute pool: back-to-back calls of `threads` parts, each part
// a few hundred nanoseconds of arithmetic, as the decoder makes one per layer block and token;
// and what idle workers burn between calls that come a millisecond apart (a stream's chunks).
//   BM_ParallelFor/<threads>     counter "us_per_call": wall time per call
//   BM_SparseCalls/<threads>     counter "idle_cpu_share": processor time of the process beyond
//                                the calls' own work, per worker and second of wall time
#include "platform/accelerate/ComputePool.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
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

void BM_SparseCalls(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    ComputePool pool(threads);
    std::vector<double> sums(static_cast<std::size_t>(threads));
    const auto part = [&](std::size_t index) { sums[index] += static_cast<double>(index); };
    constexpr int calls = 200;
    double share = 0;
    for (auto _ : state) {
        const auto wall = std::chrono::steady_clock::now();
        const auto processor = std::clock();
        for (int c = 0; c < calls; ++c) {
            pool.parallelFor(sums.size(), part);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double cpu = static_cast<double>(std::clock() - processor) / CLOCKS_PER_SEC;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        share = cpu / seconds / std::max(1, threads - 1);
    }
    benchmark::DoNotOptimize(sums.data());
    state.counters["idle_cpu_share"] = share;
}

} // namespace

BENCHMARK(BM_ParallelFor)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();
BENCHMARK(BM_SparseCalls)->Arg(4)->Arg(8)->UseRealTime()->Iterations(3);
