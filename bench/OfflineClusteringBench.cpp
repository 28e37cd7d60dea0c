// The whole-file clustering scales with the number of embeddings, never with its square in
// memory: agglomerative clustering of 4000 rows peaks at about twice the memory of 2000 rows
// (the linkage keeps one centroid per cluster, no n x n distance matrix), and one VBx iteration
// over 2000 rows costs about twice one over 1000 rows.
#include "Norvox/Diarization/AHCClustering.hpp"
#include "Norvox/Diarization/Offline/VBxClustering.hpp"
#include "bench/Measurements.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

namespace {

using Rows = std::vector<std::vector<double>>;

// `count` rows of `dimension` values around eight well separated centres.
Rows speakerRows(std::size_t count, std::size_t dimension) {
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.05);
    Rows rows(count, std::vector<double>(dimension));
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < dimension; ++k)
            rows[i][k] = (k % 8 == i % 8 ? 1.0 : 0.0) + noise(random);
    return rows;
}

void ahcMemory4000Against2000(benchmark::State& run) {
    const auto small = speakerRows(2000, 256), large = speakerRows(4000, 256);
    const norvox::AHCClustering ahc;
    std::int64_t smallPeak = 0, largePeak = 0;
    for (auto _ : run) {
        {
            bench::AnonymousMemoryPeak memory;
            benchmark::DoNotOptimize(ahc.cluster(small, 0.6));
            smallPeak = memory.finish();
        }
        bench::AnonymousMemoryPeak memory;
        benchmark::DoNotOptimize(ahc.cluster(large, 0.6));
        largePeak = memory.finish();
    }
    run.counters["peak_2000_MiB"] = static_cast<double>(smallPeak) / (1024.0 * 1024.0);
    run.counters["peak_4000_MiB"] = static_cast<double>(largePeak) / (1024.0 * 1024.0);
    run.counters["ratio"] = static_cast<double>(largePeak) / static_cast<double>(std::max<std::int64_t>(1, smallPeak));
    // An n x n matrix of doubles would take this for 4000 rows.
    run.counters["square_4000_MiB"] = 4000.0 * 4000.0 * 8 / (1024.0 * 1024.0);
}
BENCHMARK(ahcMemory4000Against2000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Seconds per iteration of VBx on `rows` rho rows with an eight-cluster warm start.
double secondsPerIteration(const Rows& rows) {
    norvox::OfflineDiarizerConfig config;
    config.vbx.maxIterations = 10;
    config.vbx.convergenceTolerance = 0; // every iteration runs
    const norvox::VBxClustering vbx(config, std::vector<double>(rows.front().size(), 1.0));
    std::vector<std::int64_t> warmStart(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        warmStart[i] = static_cast<std::int64_t>(i % 8);
    std::size_t iterations = 1;
    const double seconds =
        bench::secondsOf([&] { iterations = std::max<std::size_t>(1, vbx.refine(rows, warmStart).elbos.size()); });
    return seconds / static_cast<double>(iterations);
}

void vbxIteration2000Against1000(benchmark::State& run) {
    const auto small = speakerRows(1000, 128), large = speakerRows(2000, 128);
    // The fastest of the runs, so other work on the machine counts least.
    double one = 1e9, two = 1e9;
    for (auto _ : run) {
        one = std::min(one, secondsPerIteration(small));
        two = std::min(two, secondsPerIteration(large));
    }
    run.counters["iteration_1000_ms"] = one * 1e3;
    run.counters["iteration_2000_ms"] = two * 1e3;
    run.counters["ratio"] = two / one;
}
BENCHMARK(vbxIteration2000Against1000)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
